// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's 32-bit settings word: its eleven option tables and the rules
// that decode a word into list rows and compose list rows into a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// One row of an option table: the entry's text and the bit pattern that selects it.
struct SettingItem {
    const wchar_t* text;
    uint32_t mask;   // the bits of the word that the setting occupies
    uint32_t value;  // the pattern, inside mask, that selects this entry
};

extern const SettingItem SetupLevelItems[2];
extern const SettingItem RefModeItems[2];
extern const SettingItem LastFrameModeItems[3];
extern const SettingItem ViewModeItems[3];
extern const SettingItem NoiseReductionItems[2];
extern const SettingItem FrameSynchronizerItems[2];
extern const SettingItem AudioHeadroomItems[2];
extern const SettingItem AudioInputLevelItems[4];
extern const SettingItem AudioInputSourceItems[3];
extern const SettingItem VideoInputSourceItems[9];
extern const SettingItem VideoOutputFormatItems[14];

// Decode: the index of the first row whose value equals word & mask; 0 when none matches.
int FindSettingItem(const SettingItem* items, int count, uint32_t word);

// One compose step: the word with the field of row `index` put in. An index
// outside 0..count-1 (the list reports -1 for no selection) leaves it unchanged.
uint32_t MergeSettingItem(uint32_t word, const SettingItem* items, int count, int index);

namespace tarvo::settings {

// One setting: the name the front ends give it, its label as the page shows it,
// and its option table.
struct Setting {
    // "video-input-source": what tarvonctl shows and takes, the Ember+ parameter's
    // identifier; the IS-12 names are made from it (CamelName, TypeName).
    const char* name;
    const wchar_t* label;
    const SettingItem* items;
    int count;

    std::span<const SettingItem> rows() const { return {items, static_cast<std::size_t>(count)}; }
    uint32_t mask() const { return items[0].mask; }
};

inline constexpr std::size_t kSettingCount = 11;

// The eleven settings in list order (top to bottom on the page).
extern const std::array<Setting, kSettingCount> kSettings;

using Indices = std::array<int, kSettingCount>;

// Every list's row for `word`, by FindSettingItem.
Indices Decode(uint32_t word);

// The word for the given rows, by MergeSettingItem in list order starting from 0.
uint32_t Compose(const Indices& indices);

// "videoInputSource": the name in lower camel case (an IS-12 property's name).
std::string CamelName(const Setting& setting);
// "VideoInputSource": the name with each word capitalized, a word the label writes
// in capitals kept so ("REF Mode": "REFMode"); an IS-12 datatype's name follows it.
std::string TypeName(const Setting& setting);

// True when the setting's field in `word` is one of its rows' patterns; a
// pattern without an entry decodes to row 0 all the same.
bool HasEntry(const Setting& setting, uint32_t word);

}  // namespace tarvo::settings
