// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarvo::settings::Compose;
using tarvo::settings::Decode;
using tarvo::settings::HasEntry;
using tarvo::settings::Indices;
using tarvo::settings::kSettingCount;
using tarvo::settings::kSettings;

namespace {

// The value is written in its place within the 32-bit word, not as a small number. "-20dBu" is
// therefore 0x2000 under mask 0x3000, where the two-bit field holds 2.
struct Row {
    std::wstring text;
    uint32_t value;
};

// The mask stands once for the table, while the code under test repeats it in each item, so the
// layout test compares it again for every row.
struct Table {
    std::wstring label;
    uint32_t mask;
    std::vector<Row> rows;
};

// The converter's documented layout, written out independently of the code,
// so that any changed text, mask, value or row order fails here.
const std::vector<Table> kExpected = {
    {L"Setup Level", 0x00000001, {{L"7.5IRE", 0x1}, {L"0IRE", 0x0}}},
    {L"REF Mode", 0x00000002, {{L"ON", 0x2}, {L"OFF", 0x0}}},
    {L"Last Frame Mode", 0x0000000C, {{L"Black", 0xC}, {L"Last frame", 0x8}, {L"OFF", 0x4}}},
    {L"View Mode",
     0x00000030,
     {{L"Full screen", 0x30},
      {L"[SD] Letter box / [HD] Pillar box", 0x20},
      {L"[SD] Side cut / [HD] Anamorphic", 0x10}}},
    {L"Noise Reduction", 0x00000100, {{L"OFF", 0x0}, {L"ON", 0x100}}},
    {L"Frame Synchronizer", 0x00000200, {{L"OFF (Input Sync)", 0x0}, {L"ON (Internal Sync)", 0x200}}},
    {L"Audio Headroom", 0x00000800, {{L"20dB", 0x0}, {L"18dB", 0x800}}},
    {L"Audio Input Level",
     0x00003000,
     {{L"0dBu", 0x0}, {L"+4dBu", 0x1000}, {L"-20dBu", 0x2000}, {L"0.5Vrms (2VrmsFS)", 0x3000}}},
    {L"Audio Input Source",
     0x0000C000,
     {{L"HDMI Embedded Audio", 0x4000}, {L"Digital Audio", 0x8000}, {L"Analog Audio", 0xC000}}},
    {L"Video Input Source",
     0x00FF0000,
     {{L"Component (SMPTE)", 0x00000000},
      {L"Component (BETACAM)", 0x00010000},
      {L"S Video", 0x00020000},
      {L"HDMI", 0x00040000},
      {L"DVI-D", 0x00050000},
      {L"DVI-A", 0x00060000},
      {L"Composite (3DYC OFF)", 0x00070000},
      {L"Composite (3DYC ON)", 0x00080000},
      {L"Color-bar", 0x000F0000}}},
    {L"Video Output Format",
     0xFF0000C0,
     {{L"1080/60p Level A", 0x000000C0},
      {L"1080/59p Level A", 0x00000080},
      {L"1080/50p Level A", 0x00000040},
      {L"1080/60p Level B", 0x010000C0},
      {L"1080/59p Level B", 0x01000080},
      {L"1080/50p Level B", 0x01000040},
      {L"1080/60i", 0x050000C0},
      {L"1080/59i", 0x05000080},
      {L"1080/50i", 0x05000040},
      {L"720/60p", 0x060000C0},
      {L"720/59p", 0x06000080},
      {L"720/50p", 0x06000040},
      {L"486/59i", 0x090000C0},
      {L"576/50i", 0x09000040}}},
};

// Turns row numbers into their texts, so a failed comparison prints readable options. The rows are
// used unchecked as array positions, so the indices must lie inside the tables. Decode's fallback
// to row 0 gives that, but an index of -1 would read out of bounds here.
std::vector<std::wstring> Texts(const Indices& indices)
{
    std::vector<std::wstring> texts;
    for (std::size_t i = 0; i < kSettingCount; ++i)
        texts.emplace_back(kSettings[i].items[indices[i]].text);
    return texts;
}

// Value initialisation sets every index to 0, which is the first row of each table.
Indices FirstRows() { return Indices{}; }

Indices LastRows()
{
    Indices indices{};
    for (std::size_t i = 0; i < kSettingCount; ++i)
        indices[i] = kSettings[i].count - 1;
    return indices;
}

}  // namespace

TEST(OptionTables, MatchTheConverterLayoutRowForRow)
{
    // A fatal check, because the loop below indexes kExpected with positions taken from kSettings.
    ASSERT_EQ(kSettings.size(), kExpected.size());
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const auto& expected = kExpected[i];
        const auto& setting = kSettings[i];
        // Narrows the label one character at a time, which works because the labels are plain
        // ASCII.
        SCOPED_TRACE(std::string(expected.label.begin(), expected.label.end()));
        EXPECT_EQ(std::wstring(setting.label), expected.label);
        // Also fatal, since k runs to setting.count but is used to index expected.rows as well.
        ASSERT_EQ(static_cast<std::size_t>(setting.count), expected.rows.size());
        for (int k = 0; k < setting.count; ++k) {
            EXPECT_EQ(std::wstring(setting.items[k].text), expected.rows[k].text) << "row " << k;
            EXPECT_EQ(setting.items[k].mask, expected.mask) << "row " << k;
            EXPECT_EQ(setting.items[k].value, expected.rows[k].value) << "row " << k;
        }
    }
}

TEST(OptionTables, HoldTheInvariantsTheRulesRelyOn)
{
    // Collects the masks met so far. A bit shared by two settings would let composing one
    // overwrite the other, and a bit in no mask would be lost when a word is decoded and composed
    // again.
    uint32_t seen = 0;
    for (const auto& setting : kSettings) {
        const uint32_t mask = setting.mask();
        EXPECT_EQ(seen & mask, 0u) << "masks overlap";
        seen |= mask;
        for (int k = 0; k < setting.count; ++k) {
            // A value with bits outside its mask would leak into a neighbouring field when merged.
            EXPECT_EQ(setting.items[k].value & ~mask, 0u);
            // Two rows with the same value could not be told apart on decoding, so the round trip
            // would return the wrong one of them.
            for (int j = 0; j < k; ++j)
                EXPECT_NE(setting.items[j].value, setting.items[k].value);
        }
    }
    EXPECT_EQ(seen, ~uint32_t{0x400}) << "only bit 10 is free";
}

struct DecodeCase {
    uint32_t word;
    std::vector<std::wstring> texts;
};

TEST(Decode, WordsToEntries)
{
    // Worked example for 0x050499A9: the low byte 0xA9 gives 0x1 (7.5IRE), 0x8 (Last frame), 0x20
    // (Letter box) and 0x80. That 0x80 joins the top byte 0x05 to make 0x05000080, which is
    // 1080/59i. The next byte, 0x99, splits into 0x8000, 0x1000, 0x800 and 0x100, and 0x04 above
    // it selects HDMI.
    const std::vector<DecodeCase> cases = {
        // Fields without an entry fall back to row 0.
        {0x00000000,
         {L"0IRE", L"OFF", L"Black", L"Full screen", L"OFF", L"OFF (Input Sync)", L"20dB", L"0dBu",
          L"HDMI Embedded Audio", L"Component (SMPTE)", L"1080/60p Level A"}},
        {0xFFFFFFFF,
         {L"7.5IRE", L"ON", L"Black", L"Full screen", L"ON", L"ON (Internal Sync)", L"18dB",
          L"0.5Vrms (2VrmsFS)", L"Analog Audio", L"Component (SMPTE)", L"1080/60p Level A"}},
        {0x050499A9,
         {L"7.5IRE", L"OFF", L"Last frame", L"[SD] Letter box / [HD] Pillar box", L"ON",
          L"OFF (Input Sync)", L"18dB", L"+4dBu", L"Digital Audio", L"HDMI", L"1080/59i"}},
        // Bit 10 changes nothing.
        {0x05049DA9,
         {L"7.5IRE", L"OFF", L"Last frame", L"[SD] Letter box / [HD] Pillar box", L"ON",
          L"OFF (Input Sync)", L"18dB", L"+4dBu", L"Digital Audio", L"HDMI", L"1080/59i"}},
        {0x000F0000 | 0x09000040,
         {L"0IRE", L"OFF", L"Black", L"Full screen", L"OFF", L"OFF (Input Sync)", L"20dB", L"0dBu",
          L"HDMI Embedded Audio", L"Color-bar", L"576/50i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        EXPECT_EQ(Texts(Decode(c.word)), c.texts);
    }
}

TEST(Decode, SplitVideoOutputFormatAndVideoInputGaps)
{
    struct Case {
        const SettingItem* items;
        int count;
        uint32_t word;
        int row;
    };
    // The output format is one field in two pieces, bits 24-31 and bits 6-7, and both must match.
    // 0x05 in the top byte with 0x80 below finds row 7, while 0x09 with 0x80 finds nothing and
    // yields 0.
    const Case cases[] = {
        {VideoOutputFormatItems, 14, 0x09000040, 13},  // 576/50i
        {VideoOutputFormatItems, 14, 0x090000C0, 12},  // 486/59i carries 3 in bits 6-7
        {VideoOutputFormatItems, 14, 0x09000080, 0},   // no row: falls back
        {VideoOutputFormatItems, 14, 0x05000080, 7},   // 1080/59i
        {VideoOutputFormatItems, 14, 0x00000000, 0},   // bits 6-7 at 0: no row
        {VideoOutputFormatItems, 14, 0x060000C0 | 0x00FF3F3F, 9},  // other fields ignored
        {VideoInputSourceItems, 9, 0x000F0000, 8},     // Color-bar
        {VideoInputSourceItems, 9, 0x00030000, 0},     // 0x03 has no entry
        {VideoInputSourceItems, 9, 0x00040000, 3},     // HDMI
        {VideoInputSourceItems, 9, 0x00090000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindSettingItem(c.items, c.count, c.word), c.row) << std::hex << c.word;
}

TEST(Compose, KnownWords)
{
    // The first rows add up as 0x1 + 0x2 + 0xC + 0x30 + 0x4000 + 0xC0 = 0x40FF. The other fields
    // contribute 0.
    EXPECT_EQ(Compose(FirstRows()), 0x000040FFu);
    EXPECT_EQ(Compose(LastRows()), 0x090FFB54u);
    // Decoding and composing does not return every word unchanged: patterns without a row become
    // row 0. Here that adds 0xC, 0x30, 0x4000 and 0xC0 to a word that was 0.
    EXPECT_EQ(Compose(Decode(0x00000000)), 0x000040FCu);
    EXPECT_EQ(Compose(Decode(0xFFFFFFFF)), 0x0000FBFFu);
    EXPECT_EQ(Compose(Decode(0x050499A9)), 0x050499A9u);
    EXPECT_EQ(Compose(Decode(0x05049DA9)), 0x050499A9u) << "bit 10 is never composed";
}

TEST(Compose, IndexOutsideTheTableLeavesTheWordAlone)
{
    for (const auto& setting : kSettings) {
        // setting.count is the first index past the end, so it catches an off-by-one bound, and
        // the negative values catch a check that tests only the upper limit.
        for (int index : {-1, setting.count, setting.count + 7, -100}) {
            EXPECT_EQ(MergeSettingItem(0xA5A5A5A5, setting.items, setting.count, index), 0xA5A5A5A5u);
        }
        // A valid index replaces the field and nothing else.
        for (int k = 0; k < setting.count; ++k) {
            // A zero word shows that bits get set, an all-ones word that old bits get cleared
            // first, and the mixed pattern that the neighbours are left as they were.
            for (uint32_t word : {0x00000000u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
                const uint32_t merged = MergeSettingItem(word, setting.items, setting.count, k);
                EXPECT_EQ(merged & ~setting.mask(), word & ~setting.mask());
                EXPECT_EQ(merged & setting.mask(), setting.items[k].value);
            }
        }
    }
    Indices none{};
    none.fill(-1);
    EXPECT_EQ(Compose(none), 0u) << "no selection leaves every field 0";
}

TEST(HasEntry, TellsPatternsWithoutAnEntryApart)
{
    // These positions depend on the order of kSettings, which the layout test pins down: 2 is Last
    // Frame Mode, 9 Video Input Source and 10 Video Output Format.
    const auto& lastFrame = kSettings[2];
    const auto& videoIn = kSettings[9];
    const auto& videoOut = kSettings[10];
    EXPECT_FALSE(HasEntry(lastFrame, 0x0));
    EXPECT_TRUE(HasEntry(lastFrame, 0x4));
    EXPECT_FALSE(HasEntry(videoIn, 0x00030000));
    EXPECT_TRUE(HasEntry(videoIn, 0x000F0000));
    EXPECT_FALSE(HasEntry(videoOut, 0x09000080));
    EXPECT_TRUE(HasEntry(videoOut, 0x09000040));
    // Zero is a real entry here, 0IRE, whereas the same pattern in Last Frame Mode has none. Row 0
    // from Decode cannot show that difference, which is what HasEntry adds.
    EXPECT_TRUE(HasEntry(kSettings[0], 0x0));
}

// Every one of the 435,456 combinations of rows survives compose then decode.
TEST(RoundTrip, EveryCombinationOfRows)
{
    // Serves as an odometer with one digit per setting, where digit i runs from 0 to that table's
    // count minus 1.
    Indices indices{};
    std::size_t combinations = 0;
    for (;;) {
        const uint32_t word = Compose(indices);
        ASSERT_EQ(word & 0x400u, 0u);
        const Indices back = Decode(word);
        // Stops at the first loss, since one broken row would otherwise fail in thousands of
        // combinations.
        if (back != indices) {
            ADD_FAILURE() << "round trip lost a row for word " << std::hex << word;
            return;
        }
        ++combinations;
        std::size_t i = 0;
        // Adds one to the lowest digit. A digit that reaches its count goes back to 0 and carries
        // into the next, and a carry out of the last digit means that all combinations have been
        // visited.
        while (i < kSettingCount && ++indices[i] == kSettings[i].count)
            indices[i++] = 0;
        if (i == kSettingCount)
            break;
    }
    // The product of the row counts, 2*2*3*3*2*2*2*4*3*9*14, so a loop that ends early cannot pass
    // unnoticed.
    EXPECT_EQ(combinations, 435456u);
}
