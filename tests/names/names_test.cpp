// SPDX-License-Identifier: GPL-3.0-or-later
// The names each front end gives the eleven settings, as users and scripts see
// them: tarvonctl's names (JSON "name" and what NAME=VALUE takes), the Ember+
// parameters' identifiers, the IS-12 properties' names and their datatypes.
// Renaming any of them breaks someone's script, consumer or controller.
#include "ember/tree.h"
#include "nmos/control.h"
#include "settings/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/ember/glow_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tarvo::settings::kSettingCount;
using tarvo::settings::kSettings;

struct Names {
    const char* label;
    const char* cli;       // tarvonctl
    const char* ember;     // the Ember+ parameter's identifier
    const char* property;  // the IS-12 property
    const char* datatype;  // the IS-12 property's enumeration
};

// In list order. "REF Mode" is "TarvoREFMode", its capitals kept, where the property is "refMode".
constexpr Names kNames[] = {
    {"Setup Level", "setup-level", "setup-level", "setupLevel", "TarvoSetupLevel"},
    {"REF Mode", "ref-mode", "ref-mode", "refMode", "TarvoREFMode"},
    {"Last Frame Mode", "last-frame-mode", "last-frame-mode", "lastFrameMode", "TarvoLastFrameMode"},
    {"View Mode", "view-mode", "view-mode", "viewMode", "TarvoViewMode"},
    {"Noise Reduction", "noise-reduction", "noise-reduction", "noiseReduction", "TarvoNoiseReduction"},
    {"Frame Synchronizer", "frame-synchronizer", "frame-synchronizer", "frameSynchronizer",
     "TarvoFrameSynchronizer"},
    {"Audio Headroom", "audio-headroom", "audio-headroom", "audioHeadroom", "TarvoAudioHeadroom"},
    {"Audio Input Level", "audio-input-level", "audio-input-level", "audioInputLevel", "TarvoAudioInputLevel"},
    {"Audio Input Source", "audio-input-source", "audio-input-source", "audioInputSource",
     "TarvoAudioInputSource"},
    {"Video Input Source", "video-input-source", "video-input-source", "videoInputSource",
     "TarvoVideoInputSource"},
    {"Video Output Format", "video-output-format", "video-output-format", "videoOutputFormat",
     "TarvoVideoOutputFormat"},
};
static_assert(std::size(kNames) == kSettingCount);

std::string Utf8(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);  // the labels are ASCII
    return out;
}

TEST(SettingNames, TarvonctlShowsAndTakesThem)
{
    using tarvo::clitest::RunTool;
    const auto doc = nlohmann::json::parse(RunTool({"--json", "decode", "0x050499A9"}, "").out);
    ASSERT_EQ(doc["settings"].size(), kSettingCount);
    // Each name given with its last entry: a name that picked another setting
    // would give another word, or name one setting twice.
    std::vector<std::string> compose{"--json", "compose"};
    tarvo::settings::Indices last{};
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        SCOPED_TRACE(kNames[i].label);
        EXPECT_EQ(doc["settings"][i]["label"], kNames[i].label);
        EXPECT_EQ(doc["settings"][i]["name"], kNames[i].cli);
        last[i] = kSettings[i].count - 1;
        compose.push_back(std::string(kNames[i].cli) + "=" + Utf8(kSettings[i].items[last[i]].text));
    }
    const tarvo::clitest::Result composed = RunTool(compose, "");
    ASSERT_EQ(composed.code, 0) << composed.err;
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", tarvo::settings::Compose(last));
    EXPECT_EQ(nlohmann::json::parse(composed.out)["word"], word);
}

TEST(SettingNames, TheEmberTreeIdentifiesItsParametersByThem)
{
    using namespace tarvo::ember;
    using tarvo::device::ConverterEvent;
    using tarvo::device::Reading;
    using E = ConverterEvent::Kind;
    std::vector<std::string> log;
    // Nothing here reaches the serving core: the tree refuses each set itself.
    const tarvo::device::Admission none{0, tarvo::device::WorkKind::NoSuchConverter, "no core"};
    Tree tree({}, [&](const std::string& line) { log.push_back(line); },
              Admit{[&](int, std::size_t, int, uint64_t) { return none; }, [&](int, uint64_t) { return none; }});
    Tree::Output out;
    tree.Connect(1, "consumer");
    ConverterEvent online;
    online.kind = E::Online;
    online.identifier = "SERIAL0";
    online.description = "a converter";
    tree.Converter(online, out);
    ConverterEvent read;
    read.kind = E::Read;
    read.reading = Reading{0x01020300, 1002003, 0x050499A9, 0x09};
    tree.Converter(read, out);
    out = {};
    glow::Request r;
    r.kind = glow::Request::Kind::GetDirectory;
    r.path = {1, 1};
    tree.Request(1, r, out);
    ASSERT_EQ(out.messages.size(), 1u);
    const auto seen = tarvo::testing::Reader(out.messages[0].glow).elements;
    ASSERT_GE(seen.size(), kSettingCount);
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        SCOPED_TRACE(kNames[i].label);
        EXPECT_EQ(seen[i].path, (Path{1, 1, static_cast<uint32_t>(i + 1)}));
        EXPECT_EQ(seen[i].identifier, kNames[i].ember);
        // A refused set names the setting the same way in the provider's log.
        log.clear();
        r.kind = glow::Request::Kind::SetValue;
        r.path = {1, 1, static_cast<uint32_t>(i + 1)};
        r.value = glow::Value::Int(-1);
        tree.Request(1, r, out);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(std::string("not an entry of ") + kNames[i].ember), std::string::npos) << log[0];
    }
}

TEST(SettingNames, TheIs12ConverterClassNamesItsPropertiesAndTypesByThem)
{
    using namespace tarvo::nmos;
    const tarvo::device::Admission none{0, tarvo::device::WorkKind::NoSuchConverter, "no core"};
    Control control("TVN3A-0001", "converter",
                    Admit{[&](std::size_t, int, uint64_t) { return none; }, [&](uint64_t) { return none; }, [] {}});
    Output out;
    const auto call = [&](int method, Json args) {
        out = {};
        const Json message = {{"messageType", 0},
                              {"commands", Json::array({Json{{"handle", 1},
                                                             {"oid", kClassManagerOid},
                                                             {"methodId", {{"level", 3}, {"index", method}}},
                                                             {"arguments", args}}})}};
        control.Handle(1, message.dump(), out);
        EXPECT_EQ(out.messages.size(), 1u);
        return Json::parse(out.messages.at(0).text)["responses"][0]["result"];
    };
    const Json converter = call(1, {{"classId", kConverterClass}, {"includeInherited", false}});
    ASSERT_EQ(converter["status"], 200);
    const Json& properties = converter["value"]["properties"];
    ASSERT_GE(properties.size(), kSettingCount);
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        SCOPED_TRACE(kNames[i].label);
        EXPECT_EQ(properties[i]["id"], (Json{{"level", 3}, {"index", i + 1}}));
        EXPECT_EQ(properties[i]["name"], kNames[i].property);
        EXPECT_EQ(properties[i]["typeName"], kNames[i].datatype);
        // The type is one the class manager hands out, with the setting's entries.
        const Json type = call(2, {{"name", kNames[i].datatype}, {"includeInherited", false}});
        ASSERT_EQ(type["status"], 200);
        EXPECT_EQ(type["value"]["name"], kNames[i].datatype);
        EXPECT_EQ(type["value"]["items"].size(), static_cast<std::size_t>(kSettings[i].count));
    }
}

}  // namespace
