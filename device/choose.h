// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing converters as users name them, for every front end that lets them:
// index:N, serial:S, path:P, port:P, all, or a bare value that means one.
#pragma once

#include <string>
#include <vector>

class CDevice;
class CDeviceManager;

namespace tarvo::device {

struct Choice {
    enum class Status {
        Ok,
        NoneFound,  // no converter at all
        NoMatch,    // a value names no converter
        Ambiguous,  // a value could mean several converters (a bare value, a shared serial)
        BadForm,    // "seral:VC0001": a form that is none of the known ones
    };
    Status status = Status::Ok;
    std::vector<int> indices;  // in the order named, each once; every converter for "all"
    std::string message;       // why, for any status but Ok: one line a user can act on
    // With several values, why each one that names no converter was passed
    // over: the others still run (Ok), and a caller reports these beside them.
    std::vector<std::string> missing;
};

// `wanted`: the values as typed; empty means converter 0. `all`: every converter
// (as a value "all" among `wanted`).
Choice ChooseConverters(const CDeviceManager& manager, const std::vector<std::string>& wanted, bool all);

// Whether the values name a set of converters (all, or several values): the
// answer is then per converter, however many were found.
bool NamesSeveral(const std::vector<std::string>& wanted, bool all);

// "converter 1 (serial VC0002, port 1-2.3, /dev/hidraw4)": how a line names one converter.
std::string ConverterLabel(int index, const CDevice& device);

}  // namespace tarvo::device
