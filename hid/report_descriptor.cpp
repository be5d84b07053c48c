// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/report_descriptor.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarvo::hid {

namespace {

enum ItemType : uint8_t { kMain = 0, kGlobal = 1 };
enum MainTag : uint8_t { kInput = 8, kOutput = 9, kFeature = 11 };
enum GlobalTag : uint8_t { kReportSize = 7, kReportId = 8, kReportCount = 9, kPush = 10, kPop = 11 };

constexpr uint8_t kLongItem = 0xFE;
constexpr std::size_t kMaxPushDepth = 32;
// Any report beyond this many bits is refused anyway; capping keeps sums from overflowing.
constexpr uint64_t kBitCap = uint64_t{1} << 32;

struct Globals {
    uint32_t reportSize = 0;   // bits per field
    uint32_t reportCount = 0;  // fields per main item
    uint32_t reportId = 0;
};

uint64_t SaturatingBits(uint32_t size, uint32_t count)
{
    if (size != 0 && count > kBitCap / size)
        return kBitCap;
    return std::min<uint64_t>(uint64_t{size} * count, kBitCap);
}

}  // namespace

std::optional<ReportLengths> ParseReportDescriptor(std::span<const uint8_t> d)
{
    // Bits per report ID, for input, output and feature reports.
    std::array<std::array<uint64_t, 256>, 3> bits{};
    std::array<Globals, kMaxPushDepth> stack{};
    std::size_t depth = 0;
    Globals g;
    bool numbered = false;

    std::size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == kLongItem) {
            if (d.size() - i < 3)
                return std::nullopt;
            const std::size_t size = d[i + 1];
            if (d.size() - i - 3 < size)
                return std::nullopt;
            i += 3 + size;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (d.size() - i - 1 < size)
            return std::nullopt;
        uint32_t data = 0;
        for (std::size_t k = 0; k < size; ++k)
            data |= uint32_t{d[i + 1 + k]} << (8 * k);
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        i += 1 + size;

        if (type == kMain) {
            int kind = -1;
            if (tag == kInput)
                kind = 0;
            else if (tag == kOutput)
                kind = 1;
            else if (tag == kFeature)
                kind = 2;
            if (kind >= 0) {
                uint64_t& total = bits[kind][g.reportId];
                total = std::min(total + SaturatingBits(g.reportSize, g.reportCount), kBitCap);
            }
        } else if (type == kGlobal) {
            switch (tag) {
            case kReportSize:
                g.reportSize = data;
                break;
            case kReportCount:
                g.reportCount = data;
                break;
            case kReportId:
                if (data == 0 || data > 255)
                    return std::nullopt;
                g.reportId = data;
                numbered = true;
                break;
            case kPush:
                if (depth == kMaxPushDepth)
                    return std::nullopt;
                stack[depth++] = g;
                break;
            case kPop:
                if (depth == 0)
                    return std::nullopt;
                g = stack[--depth];
                break;
            default:
                break;
            }
        }
        // Local and reserved items do not change report lengths.
    }

    ReportLengths lengths;
    lengths.numbered = numbered;
    uint16_t* out[3] = {&lengths.input, &lengths.output, &lengths.feature};
    for (int kind = 0; kind < 3; ++kind) {
        uint64_t largest = 0;
        bool any = false;
        for (uint64_t b : bits[kind]) {
            any = any || b != 0;
            largest = std::max(largest, b);
        }
        if (!any)
            continue;
        const uint64_t bytes = (largest + 7) / 8 + 1;  // plus the report-ID byte
        if (bytes > 0xFFFF)
            return std::nullopt;
        *out[kind] = static_cast<uint16_t>(bytes);
    }
    return lengths;
}

}  // namespace tarvo::hid
