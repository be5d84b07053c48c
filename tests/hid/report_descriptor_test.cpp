// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarvo::hid {
namespace {

using Bytes = std::vector<uint8_t>;

// The converter's descriptor: one vendor-defined 64-byte input and output report.
const Bytes kVendor64 = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
    0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x02, 0x91, 0x02, 0xC0,
};

// The boot keyboard of the HID class definition: 8 input bytes, 1 output byte (LEDs).
const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// A mouse with report ID 1 (3 buttons, 5 bits padding, X, Y, wheel) and a
// feature report 2 (resolution multiplier, one byte).
const Bytes kMouseWithIds = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08,
    0x95, 0x03, 0x81, 0x06, 0x85, 0x02, 0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01,
    0xB1, 0x02, 0xC0, 0xC0,
};

// Three input reports of 2, 10 and 4 bytes and one output report of 3 bytes.
const Bytes kSeveralIds = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,  //
    0x85, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x03, 0x91, 0x02,  // ID 1: in 2, out 3
    0x85, 0x02, 0x95, 0x0A, 0x81, 0x02,                          // ID 2: in 10
    0x85, 0x03, 0x95, 0x04, 0x81, 0x02,                          // ID 3: in 4
    0xC0,
};

struct GoodCase {
    std::string name;
    Bytes descriptor;
    ReportLengths expected;
};

void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

class GoodDescriptor : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodDescriptor, GivesWindowsReportLengths)
{
    const auto& c = GetParam();
    const auto lengths = ParseReportDescriptor(c.descriptor);
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(lengths->input, c.expected.input);
    EXPECT_EQ(lengths->output, c.expected.output);
    EXPECT_EQ(lengths->feature, c.expected.feature);
    EXPECT_EQ(lengths->numbered, c.expected.numbered);
}

INSTANTIATE_TEST_SUITE_P(
    Real, GoodDescriptor,
    testing::Values(
        GoodCase{"Vendor64", kVendor64, {65, 65, 0, false}},
        GoodCase{"BootKeyboard", kBootKeyboard, {9, 2, 0, false}},
        GoodCase{"MouseWithIds", kMouseWithIds, {5, 0, 2, true}},
        GoodCase{"SeveralIdsTakeTheLargest", kSeveralIds, {11, 4, 0, true}},
        // Partial bytes round up: 9 one-bit fields are 2 bytes.
        GoodCase{"BitsRoundUp", {0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, {3, 0, 0, false}},
        // Pop restores the report size pushed, not the one set after Push.
        GoodCase{"PushPopRestoresSize", {0x75, 0x08, 0xA4, 0x75, 0x10, 0xB4, 0x95, 0x04, 0x81, 0x02}, {5, 0, 0, false}},
        // Pop restores the report ID too: both inputs land in report 1.
        GoodCase{"PushPopRestoresId",
                 {0x75, 0x08, 0x95, 0x02, 0x85, 0x01, 0xA4, 0x85, 0x02, 0x81, 0x02, 0xB4, 0x81, 0x02, 0x81, 0x02},
                 {5, 0, 0, true}},
        // A long item carries no report fields and is stepped over whole.
        GoodCase{"LongItemSkipped", {0xFE, 0x02, 0x10, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, {2, 0, 0, false}},
        // Four-byte data (size code 3), little endian: 0x0100 fields.
        GoodCase{"FourByteData", {0x75, 0x08, 0x97, 0x00, 0x01, 0x00, 0x00, 0x91, 0x02}, {0, 257, 0, false}},
        // The largest length a 16-bit field can state.
        GoodCase{"LargestLength", {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x81, 0x02}, {65535, 0, 0, false}},
        GoodCase{"NoReports", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0}, {0, 0, 0, false}}),
    [](const testing::TestParamInfo<GoodCase>& param) { return param.param.name; });

struct BadCase {
    std::string name;
    Bytes descriptor;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadDescriptor : public testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptor, IsRefused)
{
    EXPECT_FALSE(ParseReportDescriptor(GetParam().descriptor).has_value());
}

Bytes Pushes(int count)
{
    Bytes d(static_cast<std::size_t>(count), 0xA4);
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadDescriptor,
    testing::Values(
        BadCase{"ShortItemWithoutData", {0x75, 0x08, 0x95}},
        BadCase{"FourByteItemCut", {0x75, 0x08, 0x97, 0x01, 0x00}},
        BadCase{"LongItemHeaderCut", {0xFE, 0x04}},
        BadCase{"LongItemDataCut", {0xFE, 0x04, 0x10, 0xAA, 0xBB}},
        BadCase{"PopWithoutPush", {0x75, 0x08, 0xB4}},
        BadCase{"PopAfterBalancedPushPop", {0xA4, 0xB4, 0xB4}},
        BadCase{"ReportIdZero", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BadCase{"ReportIdWithoutData", {0x84, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BadCase{"ReportIdAbove255", {0x86, 0x00, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BadCase{"OneByteTooLong", {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02}},
        BadCase{"HugeFields", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02}},
        // Each item below the limit, the sum of them above it.
        BadCase{"HugeSum", {0x75, 0x08, 0x96, 0x00, 0x80, 0x91, 0x02, 0x91, 0x02}},
        BadCase{"PushesTooDeep", Pushes(1000)}),
    [](const testing::TestParamInfo<BadCase>& param) { return param.param.name; });

// Every cut of a real descriptor is handled; a cut inside an item is refused.
TEST(ReportDescriptor, TruncationsAreSafe)
{
    for (const Bytes* d : {&kVendor64, &kBootKeyboard, &kMouseWithIds, &kSeveralIds}) {
        // Where each item starts, so a cut can be told to fall inside one.
        std::vector<bool> boundary(d->size() + 1, false);
        for (std::size_t i = 0; i < d->size();) {
            boundary[i] = true;
            const std::size_t size = ((*d)[i] & 3) == 3 ? 4 : ((*d)[i] & 3);
            i += 1 + size;
        }
        boundary[d->size()] = true;
        for (std::size_t cut = 0; cut <= d->size(); ++cut) {
            const Bytes prefix(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(cut));
            const auto lengths = ParseReportDescriptor(prefix);
            EXPECT_EQ(lengths.has_value(), boundary[cut]) << "cut at " << cut;
        }
    }
}

// Random bytes never crash, hang or trip the sanitizers; the fuzz target goes further.
TEST(ReportDescriptor, RandomBytesAreSafe)
{
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 300);
    for (int round = 0; round < 20000; ++round) {
        Bytes d(length(random));
        for (auto& b : d)
            b = static_cast<uint8_t>(byte(random));
        if (const auto lengths = ParseReportDescriptor(d)) {
            // A stated length always covers at least the report-ID byte.
            EXPECT_TRUE(lengths->input == 0 || lengths->input >= 2);
        }
    }
}

}  // namespace
}  // namespace tarvo::hid
