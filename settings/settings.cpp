// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <vector>

const SettingItem SetupLevelItems[2] = {
    {L"7.5IRE", 0x00000001, 0x00000001},
    {L"0IRE", 0x00000001, 0x00000000},
};

const SettingItem RefModeItems[2] = {
    {L"ON", 0x00000002, 0x00000002},
    {L"OFF", 0x00000002, 0x00000000},
};

const SettingItem LastFrameModeItems[3] = {
    {L"Black", 0x0000000C, 0x0000000C},
    {L"Last frame", 0x0000000C, 0x00000008},
    {L"OFF", 0x0000000C, 0x00000004},
};

const SettingItem ViewModeItems[3] = {
    {L"Full screen", 0x00000030, 0x00000030},
    {L"[SD] Letter box / [HD] Pillar box", 0x00000030, 0x00000020},
    {L"[SD] Side cut / [HD] Anamorphic", 0x00000030, 0x00000010},
};

const SettingItem NoiseReductionItems[2] = {
    {L"OFF", 0x00000100, 0x00000000},
    {L"ON", 0x00000100, 0x00000100},
};

const SettingItem FrameSynchronizerItems[2] = {
    {L"OFF (Input Sync)", 0x00000200, 0x00000000},
    {L"ON (Internal Sync)", 0x00000200, 0x00000200},
};

const SettingItem AudioHeadroomItems[2] = {
    {L"20dB", 0x00000800, 0x00000000},
    {L"18dB", 0x00000800, 0x00000800},
};

const SettingItem AudioInputLevelItems[4] = {
    {L"0dBu", 0x00003000, 0x00000000},
    {L"+4dBu", 0x00003000, 0x00001000},
    {L"-20dBu", 0x00003000, 0x00002000},
    {L"0.5Vrms (2VrmsFS)", 0x00003000, 0x00003000},
};

const SettingItem AudioInputSourceItems[3] = {
    {L"HDMI Embedded Audio", 0x0000C000, 0x00004000},
    {L"Digital Audio", 0x0000C000, 0x00008000},
    {L"Analog Audio", 0x0000C000, 0x0000C000},
};

// No entry for byte 0x03: "HDMI" is 0x04.
const SettingItem VideoInputSourceItems[9] = {
    {L"Component (SMPTE)", 0x00FF0000, 0x00000000},
    {L"Component (BETACAM)", 0x00FF0000, 0x00010000},
    {L"S Video", 0x00FF0000, 0x00020000},
    {L"HDMI", 0x00FF0000, 0x00040000},
    {L"DVI-D", 0x00FF0000, 0x00050000},
    {L"DVI-A", 0x00FF0000, 0x00060000},
    {L"Composite (3DYC OFF)", 0x00FF0000, 0x00070000},
    {L"Composite (3DYC ON)", 0x00FF0000, 0x00080000},
    {L"Color-bar", 0x00FF0000, 0x000F0000},
};

// The field is split over bits 24-31 and bits 6-7. "486/59i" carries 3 in bits
// 6-7 where the other 59 rows carry 2; that is how the converter reads it.
const SettingItem VideoOutputFormatItems[14] = {
    {L"1080/60p Level A", 0xFF0000C0, 0x000000C0},
    {L"1080/59p Level A", 0xFF0000C0, 0x00000080},
    {L"1080/50p Level A", 0xFF0000C0, 0x00000040},
    {L"1080/60p Level B", 0xFF0000C0, 0x010000C0},
    {L"1080/59p Level B", 0xFF0000C0, 0x01000080},
    {L"1080/50p Level B", 0xFF0000C0, 0x01000040},
    {L"1080/60i", 0xFF0000C0, 0x050000C0},
    {L"1080/59i", 0xFF0000C0, 0x05000080},
    {L"1080/50i", 0xFF0000C0, 0x05000040},
    {L"720/60p", 0xFF0000C0, 0x060000C0},
    {L"720/59p", 0xFF0000C0, 0x06000080},
    {L"720/50p", 0xFF0000C0, 0x06000040},
    {L"486/59i", 0xFF0000C0, 0x090000C0},
    {L"576/50i", 0xFF0000C0, 0x09000040},
};

int FindSettingItem(const SettingItem* items, int count, uint32_t word)
{
    for (int k = 0; k < count; ++k) {
        if ((word & items[k].mask) == items[k].value)
            return k;
    }
    return 0;
}

uint32_t MergeSettingItem(uint32_t word, const SettingItem* items, int count, int index)
{
    if (index < 0 || index >= count)
        return word;
    const SettingItem& row = items[index];
    return (word & ~row.mask) | (row.value & row.mask);
}

namespace tarvo::settings {

namespace {
template <std::size_t N>
constexpr Setting Make(const char* name, const wchar_t* label, const SettingItem (&items)[N])
{
    return Setting{name, label, items, static_cast<int>(N)};
}

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The label's words: "REF Mode" -> "REF", "Mode".
std::vector<std::string> LabelWords(const Setting& s)
{
    std::vector<std::string> words;
    std::string word;
    for (const wchar_t* c = s.label;; ++c) {
        const bool alnum = (*c >= L'a' && *c <= L'z') || (*c >= L'A' && *c <= L'Z') || (*c >= L'0' && *c <= L'9');
        if (alnum) {
            word += static_cast<char>(*c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
        if (!*c)
            return words;
    }
}

std::string Capitals(std::string word)
{
    for (char& c : word)
        c = Upper(c);
    return word;
}

// The name's words: "video-input-source" -> "video", "input", "source".
std::vector<std::string> NameWords(const Setting& s)
{
    std::vector<std::string> words(1);
    for (const char* c = s.name; *c; ++c) {
        if (*c == '-')
            words.emplace_back();
        else
            words.back() += *c;
    }
    return words;
}
}  // namespace

const std::array<Setting, kSettingCount> kSettings = {
    Make("setup-level", L"Setup Level", SetupLevelItems),
    Make("ref-mode", L"REF Mode", RefModeItems),
    Make("last-frame-mode", L"Last Frame Mode", LastFrameModeItems),
    Make("view-mode", L"View Mode", ViewModeItems),
    Make("noise-reduction", L"Noise Reduction", NoiseReductionItems),
    Make("frame-synchronizer", L"Frame Synchronizer", FrameSynchronizerItems),
    Make("audio-headroom", L"Audio Headroom", AudioHeadroomItems),
    Make("audio-input-level", L"Audio Input Level", AudioInputLevelItems),
    Make("audio-input-source", L"Audio Input Source", AudioInputSourceItems),
    Make("video-input-source", L"Video Input Source", VideoInputSourceItems),
    Make("video-output-format", L"Video Output Format", VideoOutputFormatItems),
};

std::string CamelName(const Setting& setting)
{
    std::string out;
    for (const std::string& word : NameWords(setting)) {
        if (!out.empty() && !word.empty())
            out += Upper(word[0]) + word.substr(1);
        else
            out += word;
    }
    return out;
}

std::string TypeName(const Setting& setting)
{
    const std::vector<std::string> name = NameWords(setting), label = LabelWords(setting);
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i].empty())
            continue;
        // An abbreviation ("REF") stays in capitals.
        if (i < label.size() && label[i] == Capitals(name[i]))
            out += label[i];
        else
            out += Upper(name[i][0]) + name[i].substr(1);
    }
    return out;
}

Indices Decode(uint32_t word)
{
    Indices indices{};
    for (std::size_t i = 0; i < kSettingCount; ++i)
        indices[i] = FindSettingItem(kSettings[i].items, kSettings[i].count, word);
    return indices;
}

uint32_t Compose(const Indices& indices)
{
    uint32_t word = 0;
    for (std::size_t i = 0; i < kSettingCount; ++i)
        word = MergeSettingItem(word, kSettings[i].items, kSettings[i].count, indices[i]);
    return word;
}

bool HasEntry(const Setting& setting, uint32_t word)
{
    for (const SettingItem& row : setting.rows()) {
        if ((word & row.mask) == row.value)
            return true;
    }
    return false;
}

}  // namespace tarvo::settings
