// SPDX-License-Identifier: GPL-3.0-or-later
// The descriptor comes from the device: any byte string must parse or be
// refused without reading out of bounds, looping or overflowing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hid/report_descriptor.h"

namespace {

// A stated length is 0 (no such report) or covers the ID byte and at least one data byte.
bool Plausible(uint16_t length)
{
    return length == 0 || length >= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto lengths = tarvo::hid::ParseReportDescriptor(std::span<const uint8_t>(data, size));
    if (lengths && !(Plausible(lengths->input) && Plausible(lengths->output) && Plausible(lengths->feature)))
        __builtin_trap();
    // The same bytes give the same answer: the parser keeps no state between calls.
    const auto again = tarvo::hid::ParseReportDescriptor(std::span<const uint8_t>(data, size));
    if (lengths.has_value() != again.has_value() ||
        (lengths && (lengths->input != again->input || lengths->output != again->output ||
                     lengths->feature != again->feature || lengths->numbered != again->numbered)))
        __builtin_trap();
    return 0;
}
