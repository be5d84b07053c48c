#include "cli/preset.h"

#include "cli/errors.h"
#include "cli/platform.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tarvo::cli {

using tarvo::settings::kSettings;

Changes ReadPreset(const std::string& path)
{
    const std::string text = ReadPresetFile(path);
    nlohmann::json doc;
    try {
        // A preset is one flat object; deeper nesting is refused while parsing.
        doc = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > 1)
                throw Error(kExitUsage, "nested value");
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        throw Error(kExitUsage, "preset " + Quote(path) + " is not valid JSON: " + e.what());
    } catch (const Error&) {
        throw Error(kExitUsage, "preset " + Quote(path) + " must map setting names to entry texts (strings)");
    }
    if (!doc.is_object())
        throw Error(kExitUsage, "preset " + Quote(path) + " must be a JSON object of setting names to entry texts");

    Changes changes;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string())
            throw Error(kExitUsage, "preset " + Quote(path) + ": the value of " + Quote(key) + " is not a string");
        std::size_t setting;
        int row;
        try {
            setting = FindSetting(key, Match::Exact);
            row = FindEntry(kSettings[setting], value.get<std::string>(), Match::Exact);
        } catch (const Error& e) {
            throw Error(kExitUsage, "preset " + Quote(path) + ": " + e.what());
        }
        for (const auto& [seen, unused] : changes) {
            if (seen == setting)
                throw Error(kExitUsage, "preset " + Quote(path) + " names " + Utf8(kSettings[setting].label) +
                                            " more than once");
        }
        changes.emplace_back(setting, row);
    }
    return changes;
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
