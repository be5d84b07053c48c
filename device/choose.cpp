// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/choose.h"

#include "device/device.h"
#include "device/device_manager.h"
#include "base/text.h"

#include <algorithm>
#include <functional>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarvo::device {

using tarvo::text::Printable;
using tarvo::text::Quote;
using tarvo::text::WideToUtf8;

namespace {

const char kValidForms[] = "use index:N, serial:S, path:P or port:P (see 'tarvonctl list')";

bool AllDigits(const std::string& s)
{
    if (s.empty() || s.size() > 9)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasAll(const std::vector<std::string>& wanted)
{
    return std::find(wanted.begin(), wanted.end(), "all") != wanted.end();
}

Choice Refuse(Choice::Status status, std::string message)
{
    Choice c;
    c.status = status;
    c.message = std::move(message);
    return c;
}

// A node or socket however it is spelled ("/tmp//a.sock", "./a.sock"), as
// the same file; a path that names nothing matches its own text only.
// (std::filesystem::equivalent refuses sockets and devices.)
bool SamePath(const std::string& listed, const std::string& typed)
{
    if (listed == typed)
        return true;
#ifdef _WIN32
    return false;  // an interface's device path, which has one spelling
#else
    struct stat a {}, b {};
    return ::stat(listed.c_str(), &a) == 0 && ::stat(typed.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
#endif
}

Choice NoMatch(const std::string& want, int count)
{
    return Refuse(Choice::Status::NoMatch, "no converter matches " + Quote(want) + " (" + std::to_string(count) +
                                               " found; see 'tarvonctl list')");
}

// The converters one value names: one, or a refusal.
Choice Resolve(const CDeviceManager& m, const std::string& want)
{
    const int count = m.GetCount();
    const std::string rest = want.substr(want.find(':') + 1);
    auto serialOf = [&](int i) { return WideToUtf8(m.GetDevice(i)->GetSerialNumber()); };
    struct Kind {
        const char* prefix;
        std::function<bool(int)> matches;
    };
    const Kind kinds[] = {
        {"index:", [&](int i) { return AllDigits(rest) && std::stoi(rest) == i; }},
        {"serial:", [&](int i) { return serialOf(i) == rest; }},
        {"path:", [&](int i) { return SamePath(m.GetDevice(i)->GetInfo().path, rest); }},
        {"port:", [&](int i) {
             const std::string& port = m.GetDevice(i)->GetInfo().port;
             return !port.empty() && port == rest;
         }},
    };
    for (const Kind& k : kinds) {
        if (want.rfind(k.prefix, 0) != 0)
            continue;
        // "index:x" is a typo, not a converter that is missing.
        if (k.prefix == std::string("index:") && !AllDigits(rest))
            return Refuse(Choice::Status::BadForm, Quote(want) + " names no index: N is a converter's number, as " +
                                                       "'tarvonctl list' shows it");
        Choice c;
        for (int i = 0; i < count; ++i) {
            if (k.matches(i))
                c.indices.push_back(i);
        }
        if (c.indices.empty())
            return NoMatch(want, count);
        if (c.indices.size() > 1)
            return Refuse(Choice::Status::Ambiguous,
                          "several converters match " + Quote(want) + ": " +
                              ConverterLabel(c.indices[0], *m.GetDevice(c.indices[0])) + " and " +
                              ConverterLabel(c.indices[1], *m.GetDevice(c.indices[1])) +
                              "; choose one by index:N, path:P or port:P (see 'tarvonctl list')");
        return c;
    }

    // A bare value: whatever it may mean, it must mean one converter.
    std::map<int, std::string> meanings;  // converter -> how the value names it
    if (AllDigits(want) && std::stoi(want) < count)
        meanings.emplace(std::stoi(want), "index " + want);
    std::vector<int> serials;
    for (int i = 0; i < count; ++i) {
        const auto& info = m.GetDevice(i)->GetInfo();
        if (SamePath(info.path, want))
            meanings.emplace(i, "path");
        if (!info.port.empty() && info.port == want)
            meanings.emplace(i, "port");
        if (serialOf(i) == want) {
            serials.push_back(i);
            meanings.emplace(i, "serial number");
        }
    }
    if (meanings.empty()) {
        // "seral:VC0001": a mistyped form is a usage error, not a converter that is missing.
        const std::size_t colon = want.find(':');
        if (colon != std::string::npos && colon > 0 &&
            std::all_of(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(colon),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
            return Refuse(Choice::Status::BadForm, "unknown form " + Quote(want.substr(0, colon + 1)) + " in -d " +
                                                       Quote(want) + "; " + kValidForms);
        return NoMatch(want, count);
    }
    if (serials.size() > 1 && meanings.size() == serials.size())
        return Refuse(Choice::Status::Ambiguous, "several converters have the serial number " + Quote(want) +
                                                     "; choose one by index, path or port (see 'tarvonctl list')");
    if (meanings.size() > 1) {
        std::string both;
        for (const auto& [index, how] : meanings)
            both += (both.empty() ? "" : " or ") + ConverterLabel(index, *m.GetDevice(index)) + " by its " + how;
        return Refuse(Choice::Status::Ambiguous, Quote(want) + " could mean " + both + "; " + kValidForms);
    }
    Choice c;
    c.indices.push_back(meanings.begin()->first);
    return c;
}

}  // namespace

bool NamesSeveral(const std::vector<std::string>& wanted, bool all)
{
    return all || wanted.size() > 1 || HasAll(wanted);
}

Choice ChooseConverters(const CDeviceManager& m, const std::vector<std::string>& wanted, bool all)
{
    const int count = m.GetCount();
    if (count == 0)
        return Refuse(Choice::Status::NoneFound, "no converter found");
    Choice chosen;
    if (all || HasAll(wanted)) {
        for (int i = 0; i < count; ++i)
            chosen.indices.push_back(i);
        return chosen;
    }
    if (wanted.empty()) {
        chosen.indices.push_back(0);
        return chosen;
    }
    for (const std::string& want : wanted) {
        const Choice one = Resolve(m, want);
        // A converter that is missing from a set does not stop the rest; a
        // typo or an ambiguity stops everything, before anything runs.
        if (one.status == Choice::Status::NoMatch && wanted.size() > 1) {
            chosen.missing.push_back(one.message);
            continue;
        }
        if (one.status != Choice::Status::Ok)
            return one;
        for (int i : one.indices) {
            if (std::find(chosen.indices.begin(), chosen.indices.end(), i) == chosen.indices.end())
                chosen.indices.push_back(i);
        }
    }
    if (chosen.indices.empty()) {
        Choice none = Refuse(Choice::Status::NoMatch, chosen.missing.back());
        chosen.missing.pop_back();
        none.missing = std::move(chosen.missing);
        return none;
    }
    return chosen;
}

std::string ConverterLabel(int index, const CDevice& device)
{
    const std::string serial = WideToUtf8(device.GetSerialNumber());
    std::string label = "converter " + std::to_string(index) + " (serial " +
                        (serial.empty() ? std::string("none") : Printable(serial));
    if (!device.GetInfo().port.empty())
        label += ", port " + Printable(device.GetInfo().port);
    return label + ", " + Printable(device.GetInfo().path) + ")";
}

}  // namespace tarvo::device
