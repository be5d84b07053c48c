// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/preset.h"

#include "cli/errors.h"
#include "cli/platform.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

namespace tarvo::cli {

using tarvo::settings::kSettings;

namespace {

// The JSON library's message quotes the offending token, which may be huge.
constexpr std::size_t kMaxReasonBytes = 160;

std::string StdinText()
{
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        text.append(buf, n);
        if (text.size() > kMaxPresetBytes)
            throw Error(kExitUsage, "the preset on standard input is larger than " +
                                        std::to_string(kMaxPresetBytes) + " bytes");
        if (n < sizeof buf) {
            if (std::ferror(stdin))
                throw Error(kExitUsage, "cannot read the preset from standard input");
            return text;
        }
    }
}

bool PlainName(const std::string& name)
{
    if (name.empty() || name[0] == '.' || name.size() > 128)
        return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

}  // namespace

Changes ReadPreset(const std::string& path)
{
    if (path == "-")
        return ParsePreset(StdinText(), "on standard input");
    return ParsePreset(ReadPresetFile(path), Quote(path));
}

Changes ParsePreset(const std::string& text, const std::string& name)
{
    const std::string preset = "preset " + name;
    // The JSON library takes a zero byte for the end of its input, and would
    // take what follows for nothing.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
        throw Error(kExitUsage, preset + " is not valid JSON: a zero byte at offset " + std::to_string(nul));
    nlohmann::json doc;
    std::set<std::string> keys;
    std::string twice;
    try {
        // A preset is one flat object; deeper nesting is refused while parsing,
        // and so is a key given twice, which the library would quietly take the
        // last of.
        doc = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (depth > 1)
                throw Error(kExitUsage, "nested value");
            if (event == nlohmann::json::parse_event_t::key && !keys.insert(parsed.get<std::string>()).second) {
                twice = parsed.get<std::string>();
                throw Error(kExitUsage, "key twice");
            }
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error while parsing value -
        // unexpected end of input": the place and the reason, without the library's wording around them.
        std::string why = e.what();
        if (why.rfind("[json.exception.", 0) == 0 && why.find("] ") != std::string::npos)
            why.erase(0, why.find("] ") + 2);
        if (why.rfind("parse error at ", 0) == 0)
            why.erase(0, std::string("parse error at ").size());
        if (const std::size_t syntax = why.find("syntax error while parsing "); syntax != std::string::npos) {
            const std::size_t dash = why.find(" - ", syntax);
            if (dash != std::string::npos)
                why.erase(syntax, dash + 3 - syntax);
        }
        if (why.size() > kMaxReasonBytes)
            why = why.substr(0, kMaxReasonBytes) + "...";
        throw Error(kExitUsage, preset + " is not valid JSON: " + Printable(why));
    } catch (const Error&) {
        if (!twice.empty())
            throw Error(kExitUsage, preset + " names " + Quote(twice) + " twice");
        throw Error(kExitUsage, preset + " must map setting names to entry texts (strings)");
    }
    if (!doc.is_object())
        throw Error(kExitUsage, preset + " must be a JSON object of setting names to entry texts");
    // A truncated preset must not pass for one that every converter matches.
    if (doc.empty())
        throw Error(kExitUsage, preset + " names no setting; a preset names at least one");

    Changes changes;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string())
            throw Error(kExitUsage, preset + ": the value of " + Quote(key) + " is not a string");
        std::size_t setting;
        int row;
        try {
            setting = FindSetting(key, Match::Exact);
            row = FindEntry(kSettings[setting], value.get<std::string>(), Match::Exact);
        } catch (const Error& e) {
            throw Error(kExitUsage, preset + ": " + e.what());
        }
        for (const auto& [seen, unused] : changes) {
            if (seen == setting)
                throw Error(kExitUsage, preset + " names " + Utf8(kSettings[setting].label) + " more than once");
        }
        changes.emplace_back(setting, row);
    }
    return changes;
}

std::string PresetFor(const std::string& dir, const std::string& serial, const std::string& port)
{
    std::vector<std::string> candidates;
    // A serial such as "port-1-2" or "default" would take another rule's file.
    const bool taken = serial == "default" || serial.rfind("port-", 0) == 0;
    if (PlainName(serial) && !taken)
        candidates.push_back(dir + "/" + serial + ".json");
    if (PlainName(port))
        candidates.push_back(dir + "/port-" + port + ".json");
    candidates.push_back(dir + "/default.json");
    for (const std::string& c : candidates) {
        if (Exists(c))
            return c;
    }
    std::string looked;
    for (const std::string& c : candidates)
        looked += (looked.empty() ? "" : ", ") + Quote(c);
    throw Error(kExitUsage, "no preset for this converter: none of " + looked + " exists");
}

std::string PresetText(uint32_t word, std::vector<std::string>* skipped)
{
    // ordered_json keeps list order, which is the order people read the page in.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const tarvo::settings::Indices rows = tarvo::settings::Decode(word);
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (!tarvo::settings::HasEntry(kSettings[i], word)) {
            if (skipped)
                skipped->push_back(Utf8(kSettings[i].label));
            continue;
        }
        doc[Utf8(kSettings[i].label)] = Utf8(kSettings[i].items[rows[i]].text);
    }
    return doc.dump(2) + "\n";
}

}  // namespace tarvo::cli
