// SPDX-License-Identifier: GPL-3.0-or-later
// Report lengths from a HID report descriptor, counted as Windows counts them.
// The descriptor comes from the device: any byte string is accepted and none
// can make the parser read out of bounds or loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvo::hid {

struct ReportLengths {
    uint16_t input = 0;     // largest input report in bytes plus the report-ID byte; 0 when none
    uint16_t output = 0;    // the same for output reports
    uint16_t feature = 0;   // the same for feature reports
    bool numbered = false;  // the descriptor declares report IDs
};

// Returns nullopt for a malformed descriptor: a truncated item, a Pop without a
// Push, a report ID of 0, or a report larger than a 16-bit length can state.
std::optional<ReportLengths> ParseReportDescriptor(std::span<const uint8_t> descriptor);

}  // namespace tarvo::hid
