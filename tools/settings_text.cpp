// SPDX-License-Identifier: GPL-3.0-or-later
// Build tool: fills the setting names and entries into the man page and the
// shell completions from the option tables, so that they follow the tables.
//   tarvo_settings_text TEMPLATE OUTPUT
// In TEMPLATE, @SETTING_ASSIGNMENTS@ becomes every NAME=VALUE that tarvonctl
// takes, in kebab-case, separated by spaces; @SETTINGS_SCDOC@ becomes the
// settings and their entries as an scdoc list; @PROJECT_VERSION@ and
// @TARVO_PRODUCT_ID@ become the release's, as CMake fills the other pages.
#include "cli/names.h"
#include "settings/settings.h"
#include "tarvo/release.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using tarvo::cli::Kebab;
using tarvo::cli::Utf8;
using tarvo::settings::kSettings;

std::string Assignments()
{
    std::string out;
    for (const auto& setting : kSettings) {
        const std::string name = setting.name;
        for (const auto& item : setting.rows())
            out += (out.empty() ? "" : " ") + name + "=" + Kebab(Utf8(item.text));
    }
    return out;
}

// scdoc would take '*' and '_' as markup.
std::string ScdocText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string Scdoc()
{
    std::string out;
    for (const auto& setting : kSettings) {
        const std::string label = Utf8(setting.label);
        // Appended, not `"*" + ...`: GCC 12 at -O3 sees an overlapping copy in that insert (-Wrestrict).
        out += '*';
        out += ScdocText(label);
        out += "* (*";
        out += setting.name;
        out += "*)\n";
        std::string entries;
        for (const auto& item : setting.rows()) {
            const std::string text = Utf8(item.text);
            entries += (entries.empty() ? "" : ", ") + ScdocText(text);
            // The kebab-case form where it is more than the text in lower case.
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (Kebab(text) != lower)
                entries += " (" + Kebab(text) + ")";
        }
        out += "\t" + entries + "\n\n";
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

void ReplaceAll(std::string& text, const std::string& marker, const std::string& by)
{
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
        text.replace(at, marker.size(), by);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: tarvo_settings_text TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in) {
        std::cerr << "tarvo_settings_text: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string text = buffer.str();
    ReplaceAll(text, "@SETTING_ASSIGNMENTS@", Assignments());
    ReplaceAll(text, "@SETTINGS_SCDOC@", Scdoc());
    ReplaceAll(text, "@PROJECT_VERSION@", TARVO_VERSION);
    char product[8];
    std::snprintf(product, sizeof product, "0x%04X", unsigned{TARVO_PRODUCT_ID});
    ReplaceAll(text, "@TARVO_PRODUCT_ID@", product);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "tarvo_settings_text: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
