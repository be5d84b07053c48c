// SPDX-License-Identifier: GPL-3.0-or-later
// Setting names, entry texts and settings words as users type them.
#pragma once

#include "base/text.h"
#include "settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::cli {

// Lower case, every run of other characters than letters and digits one '-',
// none at either end: "Video Input Source" -> "video-input-source".
std::string Kebab(std::string_view text);

// The label or entry text as UTF-8.
std::string Utf8(const wchar_t* text);

using tarvo::text::Printable;
using tarvo::text::Quote;

enum class Match {
    Exact,   // only the whole name, without regard to case or punctuation
    Prefix,  // also a prefix that only one candidate has
};

// The index of the setting in list order, or throws Error(kExitUsage) naming
// the valid choices.
std::size_t FindSetting(std::string_view name, Match match);
// The row of `setting` for `value`, or throws Error(kExitUsage).
int FindEntry(const tarvo::settings::Setting& setting, std::string_view value, Match match);

// "NAME=VALUE" arguments to (setting, row), each setting at most once; throws
// Error(kExitUsage) before anything is sent.
using Changes = std::vector<std::pair<std::size_t, int>>;
Changes ParseAssignments(const std::vector<std::string>& assignments);

// "0x050499A9" or "84187561"; throws Error(kExitUsage) unless a 32-bit word.
uint32_t ParseWord(std::string_view text);
// "0x050499A9".
std::string FormatWord(uint32_t word);

}  // namespace tarvo::cli
