// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/names.h"

#include "cli/errors.h"
#include "base/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace tarvo::cli {

using tarvo::settings::kSettings;
using tarvo::settings::Setting;

std::string Kebab(std::string_view text)
{
    std::string out;
    bool gap = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            if (gap && !out.empty())
                out += '-';
            gap = false;
            out += static_cast<char>(std::tolower(c));
        } else {
            gap = true;
        }
    }
    return out;
}

std::string Utf8(const wchar_t* text)
{
    return tarvo::text::WideToUtf8(text);
}


namespace {

// Bounded so that a huge argument cannot make a huge error line.
constexpr std::size_t kMaxQuoted = 80;  // characters

std::string QuoteShort(std::string_view text)
{
    if (text.size() > kMaxQuoted)
        return Quote(text.substr(0, kMaxQuoted)) + "...";
    return Quote(text);
}

std::string JoinChoices(const std::vector<std::string>& choices)
{
    std::string out;
    for (const std::string& c : choices) {
        if (!out.empty())
            out += ", ";
        out += '"' + c + '"';
    }
    return out;
}

// The index among `candidates` that `typed` names, compared in kebab-case with
// `keys` (a candidate's own kebab-case form when none are given); throws with
// `what` in the message, which lists the candidates.
std::size_t Pick(const std::vector<std::string>& candidates, std::vector<std::string> keys, std::string_view typed,
                 Match match, const std::string& what, const std::string& context = {})
{
    if (keys.empty()) {
        for (const std::string& c : candidates)
            keys.push_back(Kebab(c));
    }
    const std::string key = Kebab(typed);
    std::vector<std::size_t> hits;
    if (!key.empty()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key)
                hits.push_back(i);
        }
        if (hits.empty() && match == Match::Prefix) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i].compare(0, key.size(), key) == 0)
                    hits.push_back(i);
            }
        }
    }
    if (hits.size() == 1)
        return hits[0];
    if (hits.empty())
        throw Error(kExitUsage,
                    "unknown " + what + " " + QuoteShort(typed) + context + "; valid: " + JoinChoices(candidates));
    std::vector<std::string> matched;
    for (std::size_t i : hits)
        matched.push_back(candidates[i]);
    throw Error(kExitUsage,
                "ambiguous " + what + " " + QuoteShort(typed) + context + "; it matches " + JoinChoices(matched));
}

}  // namespace

std::size_t FindSetting(std::string_view name, Match match)
{
    // Taken by its name; the labels are what the error lists.
    std::vector<std::string> labels, names;
    for (const Setting& s : kSettings) {
        labels.push_back(Utf8(s.label));
        names.push_back(s.name);
    }
    return Pick(labels, names, name, match, "setting");
}

int FindEntry(const Setting& setting, std::string_view value, Match match)
{
    std::vector<std::string> texts;
    for (const SettingItem& row : setting.rows())
        texts.push_back(Utf8(row.text));
    return static_cast<int>(Pick(texts, {}, value, match, "value", " for " + Utf8(setting.label)));
}

Changes ParseAssignments(const std::vector<std::string>& assignments)
{
    Changes changes;
    for (const std::string& a : assignments) {
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos)
            throw Error(kExitUsage, "expected NAME=VALUE, got " + QuoteShort(a));
        const std::size_t setting = FindSetting(std::string_view(a).substr(0, eq), Match::Prefix);
        const int row = FindEntry(kSettings[setting], std::string_view(a).substr(eq + 1), Match::Prefix);
        for (const auto& [seen, unused] : changes) {
            if (seen == setting)
                throw Error(kExitUsage, Utf8(kSettings[setting].label) + " is given more than once");
        }
        changes.emplace_back(setting, row);
    }
    return changes;
}

uint32_t ParseWord(std::string_view text)
{
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    // strtoul would accept signs, spaces and overflow quietly: check every digit.
    uint64_t value = 0;
    bool ok = !digits.empty() && digits.size() <= 20;
    for (char c : digits) {
        if (!ok)
            break;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else {
            ok = false;
            break;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        ok = value <= 0xFFFFFFFFu;
    }
    if (!ok)
        throw Error(kExitUsage, "bad settings word " + QuoteShort(text) +
                                    "; expected a 32-bit number, decimal or 0x-prefixed hexadecimal");
    return static_cast<uint32_t>(value);
}

std::string FormatWord(uint32_t word)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", word);
    return buf;
}

}  // namespace tarvo::cli
