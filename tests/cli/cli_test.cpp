// SPDX-License-Identifier: GPL-3.0-or-later
// tarvonctl end to end: the executable against virtual converter processes.
#include "tarvo/release.h"
#include "tests/cli/cli_process.h"

#include "base/text.h"
#include "device/protocol.h"
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvo::clitest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::settings::kSettings;

constexpr int kUsage = 2, kNotFound = 3, kUsbDisabled = 4, kFailed = 5, kMismatch = 6, kUnconfirmed = 7, kInUse = 8;
constexpr char kDisabledText[] = "USB control is disabled. To enable USB control, set rotary switch 1 (Input) to 9.";

std::string Label(std::size_t i)
{
    return tarvo::text::WideToUtf8(kSettings[i].label);
}

std::string Entry(std::size_t i, int row)
{
    return tarvo::text::WideToUtf8(kSettings[i].items[row].text);
}

std::string Hex(uint32_t word)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", word);
    return buf;
}

// Every run of characters other than letters and digits as one '-'.
std::string Dashed(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += c;
        else if (out.empty() || out.back() != '-')
            out += '-';
    }
    return out;
}

// "[hh:mm:ss.mmm] > xx xx ..." with `bytes` bytes: the direction, or 0 when the line is not one.
char TraceDirection(const std::string& line, std::size_t bytes)
{
    auto digits = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i) {
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
                return false;
        }
        return true;
    };
    const std::string stamp = "[00:00:00.000] ";
    if (line.size() != stamp.size() + 1 + 3 * bytes || line[0] != '[' || !digits(1, 2) || line[3] != ':' ||
        !digits(4, 2) || line[6] != ':' || !digits(7, 2) || line[9] != '.' || !digits(10, 3) ||
        line.compare(13, 2, "] ") != 0)
        return 0;
    const char direction = line[15];
    if (direction != '<' && direction != '>')
        return 0;
    auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t b = 0; b < bytes; ++b) {
        const std::size_t at = 16 + 3 * b;
        if (line[at] != ' ' || !lowerHex(line[at + 1]) || !lowerHex(line[at + 2]))
            return 0;
    }
    return direction;
}

json Parse(const Result& r)
{
    return json::parse(r.out);
}

// An error is one line on stderr and nothing on stdout; with `json` (the run
// had --json), the same failure as one JSON document on stdout.
void ExpectOneErrorLine(const Result& r, int code, const std::string& part, bool asJson = false)
{
    EXPECT_EQ(r.code, code) << r.err;
    if (asJson) {
        const auto doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["format_version"], 1) << r.out;
        EXPECT_EQ(doc["exit"], code) << r.out;
        EXPECT_NE(doc["error"].get<std::string>().find(part), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- offline

// Words whose fields cover entries, patterns without an entry and bit 10.
const uint32_t kWords[] = {
    0x00000000, 0xFFFFFFFF, 0x050499A9, 0x000040FC, 0x000040FF, 0x090FFB54, 0x0000FBFF,
    0x03000000, 0x00030000, 0x09000080, 0x09000040, 0x090000C0, 0x000F0000, 0x050499A9 | 0x400,
    0x0504D9BD, 0x12345678,
};

TEST(CliDecode, JsonAgreesWithTheSettingsModel)
{
    for (uint32_t word : kWords) {
        SCOPED_TRACE(Hex(word));
        const Result r = RunTool({"decode", Hex(word), "--json"}, "");
        ASSERT_EQ(r.code, 0) << r.err;
        const json doc = Parse(r);
        EXPECT_EQ(doc["word"], Hex(word));
        EXPECT_EQ(doc["value"], word);
        ASSERT_EQ(doc["settings"].size(), kSettings.size());
        const auto rows = tarvo::settings::Decode(word);
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            const json& s = doc["settings"][i];
            const bool has = tarvo::settings::HasEntry(kSettings[i], word);
            EXPECT_EQ(s["label"], Label(i));
            EXPECT_EQ(s["has_entry"], has);
            EXPECT_EQ(s["field"], Hex(word & kSettings[i].mask()));
            if (has) {
                EXPECT_EQ(s["entry"], Entry(i, rows[i]));
                EXPECT_EQ(s["row"], rows[i]);
            } else {
                EXPECT_TRUE(s["entry"].is_null());
                EXPECT_TRUE(s["row"].is_null());
            }
        }
    }
}

TEST(CliDecode, TextShowsEntriesAndFlagsPatternsWithoutOne)
{
    // Video Input Source 0x03 and Video Output Format 0x09/2 have no entry.
    const Result r = RunTool({"decode", "0x09030080"}, "");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Video Input Source:  (no entry for field 0x00030000)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Video Output Format: (no entry for field 0x09000080)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Setup Level:         0IRE\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Settings word:       0x09030080\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Component (SMPTE)"), std::string::npos) << "row 0 must not stand in for no entry";

    // Decimal is accepted as well.
    const Result d = RunTool({"decode", "84187561"}, "");
    EXPECT_EQ(d.code, 0);
    EXPECT_NE(d.out.find("0x050499A9"), std::string::npos);
}

TEST(CliCompose, AgreesWithTheSettingsModel)
{
    for (uint32_t word : kWords) {
        SCOPED_TRACE(Hex(word));
        const auto rows = tarvo::settings::Decode(word);
        // Labels and texts as shown, in upper case and in kebab case by turns.
        std::vector<std::string> args{"compose"};
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            std::string name = Label(i), value = Entry(i, rows[i]);
            if (i % 3 == 1) {
                for (char& c : name)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                for (char& c : value)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            } else if (i % 3 == 2) {
                name = Dashed(name);
                value = Dashed(value);
            }
            args.push_back(name + "=" + value);
        }
        const Result r = RunTool(args, "");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, Hex(tarvo::settings::Compose(rows)) + "\n");
    }
}

TEST(CliCompose, UnnamedSettingsTakeTheirFirstRow)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t word;
    };
    const Case cases[] = {
        {{}, 0x000040FF},
        {{"video-input-source=hdmi"}, 0x000440FF},
        {{"video-in=color"}, 0x000F40FF},  // unique prefixes
        {{"Setup Level=0IRE", "REF MODE=off", "last-frame-mode=off", "view-mode=sd-side-cut-hd-anamorphic",
          "noise-reduction=on", "frame-synchronizer=on", "audio-headroom=18db", "audio-input-level=0-5vrms-2vrmsfs",
          "audio-input-source=analog", "video-input-source=color-bar", "video-output-format=576/50i"},
         0x090FFB54},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"compose", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunTool(args, "");
        ASSERT_EQ(r.code, 0) << r.err;
        const json doc = Parse(r);
        EXPECT_EQ(doc["word"], Hex(c.word));
        EXPECT_EQ(doc["value"], c.word);
        EXPECT_EQ(doc["settings"].size(), kSettings.size());
    }
}

TEST(CliOffline, BadInputIsRefusedWithTheChoices)
{
    struct Case {
        std::vector<std::string> args;
        std::string part;
    };
    const Case cases[] = {
        {{"decode", "0x1FFFFFFFF"}, "bad settings word"},
        {{"decode", "4294967296"}, "bad settings word"},
        {{"decode", "0xZZ"}, "bad settings word"},
        {{"decode", "-1"}, "bad settings word \"-1\""},
        {{"decode", " 12"}, "bad settings word"},
        {{"decode", "0x"}, "bad settings word"},
        {{"compose", "colour=red"}, "unknown setting \"colour\"; valid: \"Setup Level\", \"REF Mode\""},
        {{"compose", "video=hdmi"}, "ambiguous setting \"video\"; it matches \"Video Input Source\", "
                                    "\"Video Output Format\""},
        {{"compose", "video-input-source=sdi"}, "unknown value \"sdi\" for Video Input Source; valid: "
                                                "\"Component (SMPTE)\""},
        {{"compose", "video-input-source=component"}, "ambiguous value \"component\" for Video Input Source; it "
                                                      "matches \"Component (SMPTE)\", \"Component (BETACAM)\""},
        {{"compose", "video-input-source=DVI"}, "ambiguous value"},
        {{"compose", "video-input-source"}, "expected NAME=VALUE"},
        {{"compose", "video-input-source="}, "unknown value \"\""},
        {{"compose", "=hdmi"}, "unknown setting \"\""},
        {{"compose", "setup-level=0ire", "Setup Level=7.5IRE"}, "Setup Level is given more than once"},
        {{"compose", "setup-level=\x1b[31m"}, "\\x1b[31m"},  // no terminal escapes echoed
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"get", "--bogus"}, "--bogus"},
        {{"identify", "--seconds", "0"}, "--seconds"},
        {{"simulate"}, "--socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        ExpectOneErrorLine(RunTool(c.args, ""), kUsage, c.part);
    }
}

TEST(CliOffline, HelpOnEveryCommand)
{
    for (const char* command : {"list", "info", "get", "set", "save", "load", "check", "identify", "monitor", "decode",
                                "compose", "simulate"}) {
        SCOPED_TRACE(command);
        const Result r = RunTool({command, "--help"}, "");
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    }
    const Result top = RunTool({"--help"}, "");
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("simulate"), std::string::npos);
}

// ---------------------------------------------------------------- with converters

class CliTest : public ::testing::Test {
protected:
    TempDir m_dir;

    static std::string Devices(std::initializer_list<const Simulator*> sims)
    {
        std::string list;
        for (const Simulator* s : sims)
            list += (list.empty() ? "" : ":") + s->socket();
        return list;
    }

    static uint32_t WordOf(const Simulator& sim)
    {
        const Result r = RunTool({"get", "--json"}, sim.socket());
        EXPECT_EQ(r.code, 0) << r.err;
        return r.code == 0 ? Parse(r)["value"].get<uint32_t>() : 0;
    }

    // Every LED start has its stop: the converter was closed.
    static void ExpectClosed(const Simulator& sim)
    {
        EXPECT_TRUE(sim.WaitFor("LED off", sim.Count("LED on"))) << sim.Output();
        EXPECT_EQ(sim.Count("LED on"), sim.Count("LED off")) << sim.Output();
    }
};

TEST_F(CliTest, ListShowsEveryConverterInOrder)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002"}), c(m_dir, "c", {"--no-serial"});
    const std::string devices = Devices({&a, &b, &c});

    const Result text = RunTool({"list"}, devices);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "0: Tarvo N3 A  serial VC0001  " + a.socket() + "  reports in 65, out 65 bytes\n" +
                            "1: Tarvo N3 A  serial VC0002  " + b.socket() + "  reports in 65, out 65 bytes\n" +
                            "2: Tarvo N3 A  serial (none)  " + c.socket() + "  reports in 65, out 65 bytes\n");

    const Result r = RunTool({"list", "--json"}, devices);
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = Parse(r);
    ASSERT_EQ(doc["devices"].size(), 3u);
    const json& d = doc["devices"][1];
    EXPECT_EQ(d["index"], 1);
    EXPECT_EQ(d["name"], "Tarvo N3 A");
    EXPECT_EQ(d["serial"], "VC0002");
    EXPECT_EQ(d["path"], b.socket());
    EXPECT_EQ(d["product_id"], 0xA017);
    EXPECT_EQ(d["input_report_length"], 65);
    EXPECT_EQ(d["output_report_length"], 65);
    EXPECT_EQ(doc["devices"][2]["serial"], "");
    // Listing opens nothing.
    EXPECT_EQ(a.Count("LED on"), 0);
}

TEST_F(CliTest, ListLeavesOutOtherModelsAndSaysWhenThereIsNone)
{
    Simulator other(m_dir, "other", {"--product-id", "0xA018"});
    const Result text = RunTool({"list"}, other.socket());
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "No converter found.\n");
    const Result r = RunTool({"list", "--json"}, other.socket() + ":" + m_dir.File("missing.sock"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Parse(r)["devices"], json::array());
}

TEST_F(CliTest, ListShowsNoTerminalEscapesFromAConverter)
{
    Simulator a(m_dir, "a", {"--serial", "VC\x1b[2J01"});
    const Result text = RunTool({"list"}, a.socket());
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_NE(text.out.find("serial VC\\x1b[2J01  "), std::string::npos) << text.out;
    const Result r = RunTool({"list", "--json"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Parse(r)["devices"][0]["serial"], "VC\x1b[2J01");  // JSON escapes it itself
}

TEST_F(CliTest, DeviceIsChosenByIndexSerialOrPath)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002", "--ucom", "12345"});
    const std::string devices = Devices({&a, &b});
    const std::vector<std::string> choices[] = {{"-d", "1"}, {"--device", "VC0002"}, {"-d", b.socket()}};
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice[1]);
        std::vector<std::string> args = choice;
        args.insert(args.end(), {"info", "--json"});
        const Result r = RunTool(args, devices);
        ASSERT_EQ(r.code, 0) << r.err;
        const json doc = Parse(r);
        EXPECT_EQ(doc["device"]["index"], 1);
        EXPECT_EQ(doc["device"]["serial"], "VC0002");
        EXPECT_EQ(doc["device"]["path"], b.socket());
        EXPECT_EQ(doc["ucom"]["version"], "0.12.345");
    }
    // Options after the command work as well; without -d the first converter is used.
    const Result first = RunTool({"info", "--json"}, devices);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(Parse(first)["device"]["serial"], "VC0001");
    // Only the chosen converter was opened.
    EXPECT_EQ(a.Count("LED on"), 1);
    EXPECT_EQ(b.Count("LED on"), 3);
}

TEST_F(CliTest, DeviceSelectionErrors)
{
    Simulator a(m_dir, "a"), twin(m_dir, "twin");  // both VC0001
    const std::string devices = Devices({&a, &twin});
    ExpectOneErrorLine(RunTool({"-d", "2", "get"}, devices), kNotFound, "no converter matches \"2\" (2 found");
    ExpectOneErrorLine(RunTool({"-d", "VC9999", "get"}, devices), kNotFound, "no converter matches \"VC9999\"");
    ExpectOneErrorLine(RunTool({"-d", "VC0001", "get"}, devices), kUsage,
                       "several converters have the serial number \"VC0001\"");
    ExpectOneErrorLine(RunTool({"get"}, ""), kNotFound, "no converter found");
    // A listed socket that nobody serves: counted in the one line, shown with --log.
    ExpectOneErrorLine(RunTool({"info"}, m_dir.File("nobody.sock")), kNotFound,
                       "no converter found (1 problem(s) reported on the way; --log shows them)");
    const Result shown = RunTool({"info", "--log"}, m_dir.File("nobody.sock"));
    EXPECT_EQ(shown.code, kNotFound);
    EXPECT_NE(shown.err.find("nobody.sock"), std::string::npos) << shown.err;
    EXPECT_EQ(a.Count("LED on"), 0);
}

TEST_F(CliTest, InfoShowsTheFirmwareLineAndUsbControl)
{
    Simulator a(m_dir, "a", {"--firmware", "0x0A0B0C0D", "--ucom", "1002003"}),
        off(m_dir, "off", {"--switch", "0x13", "--ucom", "0xFFFFFFFF"});
    const Result r = RunTool({"info"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Firmware Version: 10.11.12 (uCOM: 1.2.3)\nUSB control: enabled (rotary switch 1 at 9)\n");

    const Result j = RunTool({"info", "--json"}, off.socket());
    ASSERT_EQ(j.code, 0) << j.err;
    const json doc = Parse(j);
    EXPECT_EQ(doc["firmware_line"], "Firmware Version: 1.2.3 (uCOM: 0.0.-1)");  // uCOM is signed
    EXPECT_EQ(doc["firmware"]["version"], "1.2.3");
    EXPECT_EQ(doc["firmware"]["register"], "0x01020300");
    EXPECT_EQ(doc["ucom"]["value"], -1);
    EXPECT_EQ(doc["usb_control"]["enabled"], false);
    EXPECT_EQ(doc["usb_control"]["switch"], 3);
    EXPECT_EQ(doc["usb_control"]["register"], "0x13");
    ExpectClosed(a);
    ExpectClosed(off);
}

TEST_F(CliTest, GetShowsSettingsWordAndPatternsWithoutEntry)
{
    Simulator a(m_dir, "a", {"--settings", "0x05039DA9", "--switch", "0x19"});
    const Result text = RunTool({"get"}, a.socket());
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "Setup Level:         7.5IRE\n"
                        "REF Mode:            OFF\n"
                        "Last Frame Mode:     Last frame\n"
                        "View Mode:           [SD] Letter box / [HD] Pillar box\n"
                        "Noise Reduction:     ON\n"
                        "Frame Synchronizer:  OFF (Input Sync)\n"
                        "Audio Headroom:      18dB\n"
                        "Audio Input Level:   +4dBu\n"
                        "Audio Input Source:  Digital Audio\n"
                        "Video Input Source:  (no entry for field 0x00030000)\n"
                        "Video Output Format: 1080/59i\n"
                        "Settings word:       0x05039DA9\n"
                        "USB control: enabled (rotary switch 1 at 9)\n");

    const Result r = RunTool({"get", "--json"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = Parse(r);
    EXPECT_EQ(doc["word"], "0x05039DA9");
    EXPECT_EQ(doc["value"], 0x05039DA9u);
    EXPECT_EQ(doc["usb_control"]["enabled"], true);
    EXPECT_EQ(doc["device"]["serial"], "VC0001");
    ASSERT_EQ(doc["settings"].size(), 11u);
    EXPECT_EQ(doc["settings"][9]["label"], "Video Input Source");
    EXPECT_EQ(doc["settings"][9]["name"], "video-input-source");
    EXPECT_EQ(doc["settings"][9]["has_entry"], false);
    EXPECT_TRUE(doc["settings"][9]["entry"].is_null());
    EXPECT_EQ(doc["settings"][9]["field"], "0x00030000");
    EXPECT_EQ(doc["settings"][10]["entry"], "1080/59i");
    EXPECT_EQ(doc["settings"][10]["row"], 7);
    ExpectClosed(a);
}

TEST_F(CliTest, SetWritesTheChangesAndReadsThemBack)
{
    Simulator a(m_dir, "a");  // 0x050499A9
    const Result r = RunTool({"set", "video-input-source=dvi-d", "Audio Input Source=ANALOG AUDIO"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Audio Input Source: Digital Audio -> Analog Audio\n"
                     "Video Input Source: HDMI -> DVI-D\n"
                     "Succeeded to write settings.\n"
                     "Settings word: 0x050499A9 -> 0x0505D9A9\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(a.WaitFor("Settings word written: 0x0505D9A9")) << a.Output();
    EXPECT_EQ(a.Count("Write protect released"), 1);
    EXPECT_EQ(a.Count("Write protect set"), 1);
    EXPECT_EQ(WordOf(a), 0x0505D9A9u);

    const Result j = RunTool({"set", "--json", "frame-sync=on"}, a.socket());
    ASSERT_EQ(j.code, 0) << j.err;
    const json doc = Parse(j);
    EXPECT_EQ(doc["old_word"], "0x0505D9A9");
    EXPECT_EQ(doc["new_word"], "0x0505DBA9");
    EXPECT_EQ(doc["verified"], true);
    ASSERT_EQ(doc["changes"].size(), 1u);
    EXPECT_EQ(doc["changes"][0]["label"], "Frame Synchronizer");
    EXPECT_EQ(doc["changes"][0]["from"], "OFF (Input Sync)");
    EXPECT_EQ(doc["changes"][0]["to"], "ON (Internal Sync)");
    EXPECT_EQ(doc["settings"][5]["entry"], "ON (Internal Sync)");
    EXPECT_EQ(WordOf(a), 0x0505DBA9u);
    ExpectClosed(a);
}

TEST_F(CliTest, SetChangesOnlyTheBitsOfTheNamedSettings)
{
    // Video Input Source 0x03 has no entry and bit 10 is set: both stay as read.
    Simulator a(m_dir, "a", {"--settings", "0x05039DA9"});
    const Result r = RunTool({"set", "setup-level=0ire"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(WordOf(a), 0x05039DA8u);
    // A preset keeps them too.
    WriteFile(m_dir.File("p.json"), R"({"REF Mode": "ON", "Audio Headroom": "20dB"})");
    const Result l = RunTool({"load", m_dir.File("p.json")}, a.socket());
    ASSERT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(WordOf(a), 0x050395AAu);
    ExpectClosed(a);
}

TEST_F(CliTest, SetIsRefusedBeforeAnythingIsSent)
{
    Simulator a(m_dir, "a");
    const char* bad[][2] = {
        {"colour=red", "unknown setting"},
        {"audio=analog", "ambiguous setting"},
        {"video-input-source=sdi", "unknown value"},
        {"video-input-source=component", "ambiguous value"},
        {"noise-reduction", "expected NAME=VALUE"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b[0]);
        ExpectOneErrorLine(RunTool({"set", "setup-level=0ire", b[0]}, a.socket()), kUsage, b[1]);
    }
    EXPECT_EQ(a.Count("LED on"), 0) << "the converter was opened";
    EXPECT_EQ(WordOf(a), 0x050499A9u);
}

TEST_F(CliTest, SetNeedsUsbControl)
{
    Simulator off(m_dir, "off", {"--switch", "8"});
    ExpectOneErrorLine(RunTool({"set", "setup-level=0ire"}, off.socket()), kUsbDisabled, kDisabledText);
    ExpectOneErrorLine(RunTool({"set", "setup-level=0ire", "--json"}, off.socket()), kUsbDisabled, kDisabledText,
                       true);
    EXPECT_EQ(off.Count("Settings word"), 0);
    EXPECT_EQ(off.Count("Write protect"), 0);
    EXPECT_EQ(WordOf(off), 0x050499A9u);

    // A dry run still shows what would change, and says it cannot be written.
    const Result dry = RunTool({"set", "setup-level=0ire", "--dry-run"}, off.socket());
    EXPECT_EQ(dry.code, kUsbDisabled);
    EXPECT_EQ(dry.out, "Setup Level: 7.5IRE -> 0IRE\n"
                       "Dry run: nothing written, and nothing can be while USB control is disabled.\n"
                       "Settings word: 0x050499A9 -> 0x050499A8\n");
    EXPECT_EQ(dry.err, std::string("tarvonctl: ") + kDisabledText + "\n");
    EXPECT_EQ(off.Count("Write protect"), 0);
    EXPECT_EQ(WordOf(off), 0x050499A9u);
    ExpectClosed(off);
}

// Between tarvonctl and a virtual converter: passes every packet on, but a
// settings write arrives with `flip` XORed into its word, so that the converter
// stores a word neither old nor new. One connection at a time.
class GarblingLink {
public:
    GarblingLink(std::string path, std::string converter, uint32_t flip)
        : m_path(std::move(path)), m_converter(std::move(converter)), m_flip(flip)
    {
        m_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = Address(m_path);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listener, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << m_path;
        if (pipe(m_stop) != 0)
            ADD_FAILURE() << "no pipe";
        m_thread = std::thread([this] { Serve(); });
    }
    ~GarblingLink()
    {
        [[maybe_unused]] const ssize_t n = write(m_stop[1], "x", 1);
        m_thread.join();
        for (const int fd : {m_listener, m_stop[0], m_stop[1]})
            close(fd);
    }
    const std::string& socket() const { return m_path; }

private:
    static sockaddr_un Address(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return addr;
    }
    void Serve()
    {
        namespace p = tarvo::protocol;
        for (;;) {
            pollfd wait[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(wait, 2, -1) < 0 || wait[1].revents)
                return;
            const int tool = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int converter = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            const sockaddr_un addr = Address(m_converter);
            if (tool >= 0 && converter >= 0 &&
                connect(converter, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                for (bool open = true; open;) {
                    pollfd fds[3] = {{tool, POLLIN, 0}, {converter, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
                    if (poll(fds, 3, -1) < 0 || fds[2].revents)
                        open = false;
                    for (int i = 0; i < 2 && open; ++i) {
                        if (!fds[i].revents)
                            continue;
                        uint8_t packet[512];
                        const ssize_t n = recv(fds[i].fd, packet, sizeof packet, 0);
                        if (n <= 0) {
                            open = false;
                            break;
                        }
                        const bool settingsWrite = i == 0 && static_cast<std::size_t>(n) > p::kOffI2cData + 3 &&
                                                   packet[p::kOffCommand] == p::kCmdI2cWrite &&
                                                   packet[p::kOffI2cAddress] == p::kSettingsDevice &&
                                                   packet[p::kOffI2cRegister] == p::kSettingsRegister;
                        if (settingsWrite) {
                            for (int b = 0; b < 4; ++b)
                                packet[p::kOffI2cData + b] ^= static_cast<uint8_t>(m_flip >> (8 * b));
                        }
                        open = send(fds[1 - i].fd, packet, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                    }
                }
            }
            for (const int fd : {tool, converter}) {
                if (fd >= 0)
                    close(fd);
            }
        }
    }

    std::string m_path, m_converter;
    uint32_t m_flip;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// The write went unanswered and the converter holds a third word: neither
// "unchanged" nor an ordinary failure, but a word that did not stick.
TEST_F(CliTest, AWriteThatLeftAThirdWordExitsAsAWordThatDidNotStick)
{
    Simulator a(m_dir, "a", {"--fault", "no-answer:0x02"});
    GarblingLink link(m_dir.File("link.sock"), a.socket(), 0x00000400);  // bit 10, which no setting names
    ExpectOneErrorLine(RunTool({"set", "view-mode=full"}, link.socket()), kMismatch,
                       "the converter now holds 0x05049DB9, neither the old 0x050499A9 nor the new 0x050499B9");
    EXPECT_EQ(WordOf(a), 0x05049DB9u);
}

TEST_F(CliTest, SetReportsAWordThatDidNotStick)
{
    Simulator locked(m_dir, "locked", {"--locked"});
    ExpectOneErrorLine(RunTool({"set", "view-mode=full"}, locked.socket()), kMismatch,
                       "verification failed: wrote 0x050499B9 but read back 0x050499A9");
    EXPECT_TRUE(locked.WaitFor("Settings word 0x050499B9 refused")) << locked.Output();
    ExpectClosed(locked);
}

TEST_F(CliTest, FailedCommandsHaveTheirOwnExitCode)
{
    // The converter swallows its settings write, or every request, or hangs up.
    Simulator noWrite(m_dir, "nowrite", {"--fault", "no-answer:0x02", "--locked"});
    ExpectOneErrorLine(RunTool({"set", "view-mode=full"}, noWrite.socket()), kFailed,
                       "Failed to write settings. (the converter did not answer writing the settings word within 300 "
                       "ms) The converter still holds 0x050499A9.");
    ExpectClosed(noWrite);

    // Written, then only the read-back is swallowed (the reads before it: USB control, the settings).
    Simulator noReadBack(m_dir, "noreadback", {"--fault", "no-answer:0x01@3"});
    ExpectOneErrorLine(RunTool({"set", "view-mode=full"}, noReadBack.socket()), kFailed,
                       "wrote 0x050499B9 but could not read the settings back (the converter did not answer "
                       "reading a register within 300 ms)");
    EXPECT_EQ(WordOf(noReadBack), 0x050499B9u);
    ExpectClosed(noReadBack);

    // From the second read on: USB control is read, the settings never are again.
    Simulator lateMute(m_dir, "latemute", {"--fault", "no-answer:0x01@2+"});
    ExpectOneErrorLine(RunTool({"get"}, lateMute.socket()), kFailed, "could not read the settings");
    ExpectOneErrorLine(RunTool({"get"}, lateMute.socket()), kFailed, "could not read the USB-control state");

    Simulator mute(m_dir, "mute", {"--fault", "no-answer"});
    ExpectOneErrorLine(RunTool({"info"}, mute.socket()), kFailed, "could not read the firmware version");
    ExpectOneErrorLine(RunTool({"get"}, mute.socket()), kFailed, "could not read the USB-control state");
    ExpectOneErrorLine(RunTool({"set", "view-mode=full"}, mute.socket()), kFailed, "nothing was written");

    Simulator badFlag(m_dir, "flag", {"--fault", "error-flag:0x01"});
    ExpectOneErrorLine(RunTool({"get"}, badFlag.socket()), kFailed, "could not read");

    Simulator gone(m_dir, "gone", {"--fault", "unplug"});
    ExpectOneErrorLine(RunTool({"save", m_dir.File("gone.json")}, gone.socket()), kFailed, "could not read the settings");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("gone.json")));
}

TEST_F(CliTest, AnUnpluggedConverterIsNotFound)
{
    auto a = std::make_unique<Simulator>(m_dir, "a");
    const std::string socket = a->socket();
    ASSERT_EQ(RunTool({"get"}, socket).code, 0);
    EXPECT_EQ(a->Stop(), 0);
    EXPECT_NE(a->Output().find("Stopped"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(socket));
    ExpectOneErrorLine(RunTool({"get"}, socket), kNotFound, "no converter found");
}

TEST_F(CliTest, PresetRoundTripBetweenTwoConverters)
{
    Simulator a(m_dir, "a", {"--settings", "0x090FFB54"}), b(m_dir, "b", {"--serial", "VC0002"});
    const std::string devices = Devices({&a, &b}), file = m_dir.File("preset.json");

    const Result saved = RunTool({"-d", "0", "save", file, "--json"}, devices);
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(Parse(saved)["saved"].size(), 11u);
    EXPECT_EQ(Parse(saved)["skipped"], json::array());
    const json preset = json::parse(ReadFile(file));
    ASSERT_TRUE(preset.is_object());
    EXPECT_EQ(preset.size(), 11u);
    EXPECT_EQ(preset["Video Output Format"], "576/50i");
    EXPECT_EQ(preset["Audio Input Level"], "0.5Vrms (2VrmsFS)");

    const Result loaded = RunTool({"-d", "VC0002", "load", file}, devices);
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("Succeeded to write settings."), std::string::npos);
    EXPECT_EQ(WordOf(b), 0x090FFB54u);

    // A subset: the rest keeps its value.
    WriteFile(file, R"({"video-input-source": "hdmi", "Audio Headroom": "20DB"})");
    const Result subset = RunTool({"-d", "1", "load", file, "--json"}, devices);
    ASSERT_EQ(subset.code, 0) << subset.err;
    EXPECT_EQ(Parse(subset)["file"], file);
    EXPECT_EQ(WordOf(b), (0x090FFB54u & ~0x00FF0800u) | 0x00040000u);
    ExpectClosed(a);
    ExpectClosed(b);
}

TEST_F(CliTest, ABadPresetChangesNothing)
{
    Simulator b(m_dir, "b");
    const std::string big = "{\"Setup Level\": \"0IRE\"" + std::string(1024 * 1024, ' ') + "}";
    struct Case {
        const char* name;
        std::string text;
        const char* part;
    };
    const Case cases[] = {
        {"not json", "{\"Setup Level\": ", "is not valid JSON"},
        {"array", "[\"0IRE\"]", "must be a JSON object"},
        {"number", "{\"Setup Level\": 1}", "the value of \"Setup Level\" is not a string"},
        {"nested", "{\"Setup Level\": {\"a\": {\"b\": 1}}}", "must map setting names"},
        {"unknown setting", "{\"Setup Level\": \"0IRE\", \"Colour\": \"red\"}", "unknown setting \"Colour\""},
        {"unknown value", "{\"Setup Level\": \"0IRE\", \"Video Input Source\": \"SDI\"}", "unknown value \"SDI\""},
        {"prefix", "{\"Video Input Source\": \"Composite\"}", "unknown value \"Composite\""},
        {"twice", "{\"Setup Level\": \"0IRE\", \"setup-level\": \"7.5IRE\"}", "names Setup Level more than once"},
        {"too large", big, "is larger than 1048576 bytes"},
        {"not utf-8", "{\"Setup Level\": \"\xff\"}", "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = m_dir.File("bad.json");
        WriteFile(file, c.text);
        ExpectOneErrorLine(RunTool({"load", file}, b.socket()), kUsage, c.part);
    }
    ExpectOneErrorLine(RunTool({"load", m_dir.File("missing.json")}, b.socket()), kUsage, "cannot open preset");
    ExpectOneErrorLine(RunTool({"load", m_dir.Path()}, b.socket()), kUsage, "is not a regular file");
    EXPECT_EQ(b.Count("LED on"), 0) << "the converter was opened";
    EXPECT_EQ(WordOf(b), 0x050499A9u);
}

TEST_F(CliTest, SaveReplacesAtomicallyAndLeavesNothingHalfWritten)
{
    Simulator a(m_dir, "a", {"--settings", "0x05039DA9"});  // Video Input Source without an entry
    const std::string file = m_dir.File("preset.json");
    WriteFile(file, "old content");
    const Result r = RunTool({"save", file}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved 10 settings (0x05039DA9) to " + file + "\n");
    EXPECT_NE(r.err.find("Video Input Source holds a pattern without an entry; left out of the preset"),
              std::string::npos);
    const json preset = json::parse(ReadFile(file));
    EXPECT_EQ(preset.size(), 10u);
    EXPECT_FALSE(preset.contains("Video Input Source"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a preset gets the usual mode, not an owner-only one";

    // A folder that is not there, or one that cannot be written: an error, the old file kept.
    ExpectOneErrorLine(RunTool({"save", m_dir.File("nope/preset.json")}, a.socket()), kFailed, "cannot write");
    const std::string ro = m_dir.File("ro");
    std::filesystem::create_directory(ro);
    WriteFile(ro + "/preset.json", "keep me");
    chmod(ro.c_str(), 0500);
    {
        // Root writes anyway: as root, the tool runs without the capabilities
        // that override file modes, as the hot-plug unit's sandbox runs it.
        const char* const set = std::getenv("TARVONCTL_UNDER_TEST");
        const std::optional<std::string> underTest = set ? std::optional<std::string>(set) : std::nullopt;
        const std::string tool = underTest && !underTest->empty() ? *underTest : TARVONCTL;
        const std::string unprivileged = m_dir.File("unprivileged");
        if (geteuid() == 0) {
            WriteFile(unprivileged, "#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "
                                    "--inh-caps=-all -- '" + tool + "' \"$@\"\n");
            chmod(unprivileged.c_str(), 0700);
            setenv("TARVONCTL_UNDER_TEST", unprivileged.c_str(), 1);
        }
        const Result refused = RunTool({"save", ro + "/preset.json"}, a.socket());
        if (underTest)
            setenv("TARVONCTL_UNDER_TEST", underTest->c_str(), 1);
        else
            unsetenv("TARVONCTL_UNDER_TEST");
        ExpectOneErrorLine(refused, kFailed, "cannot write");
        EXPECT_EQ(ReadFile(ro + "/preset.json"), "keep me");
    }
    // Over a folder: refused, and no temporary file is left.
    std::filesystem::create_directory(m_dir.File("dir.json"));
    ExpectOneErrorLine(RunTool({"save", m_dir.File("dir.json")}, a.socket()), kUsage, "is not a regular file");
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
        EXPECT_NE(entry.path().filename().string().rfind(".preset.json.", 0), 0u) << entry.path();
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
        EXPECT_NE(entry.path().filename().string().rfind(".dir.json.", 0), 0u) << entry.path();
    ExpectClosed(a);
}

TEST_F(CliTest, IdentifyBlinksForItsTimeThenCloses)
{
    Simulator a(m_dir, "a");
    const Result r = RunTool({"identify", "--seconds", "1", "--json"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = Parse(r);
    EXPECT_EQ(doc["seconds"], 1);
    EXPECT_EQ(doc["interrupted"], false);
    EXPECT_EQ(doc["device"]["serial"], "VC0001");
    EXPECT_EQ(a.Count("LED on"), 1);
    ExpectClosed(a);
}

TEST_F(CliTest, InterruptedIdentifyStillClosesTheConverter)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::string name = "a";  // appended: GCC 12 at -O3 warns of `"a" + ...` (-Wrestrict)
        name += std::to_string(sig);
        Simulator a(m_dir, name);
        Child identify({"identify", "--seconds", "600"}, a.socket(), m_dir.File("identify.out"));
        // The tool holds the signals from its start, so it may come at any time after that.
        ASSERT_TRUE(a.WaitFor("LED on")) << a.Output();
        identify.Signal(sig);
        EXPECT_EQ(identify.Wait(10s), 0);
        EXPECT_TRUE(a.WaitFor("LED off")) << a.Output();
        EXPECT_NE(ReadFile(m_dir.File("identify.out")).find("Interrupted; the converter is closed, its LED stopped."),
                  std::string::npos);
    }
}

TEST_F(CliTest, AStopSignalWaitsUntilTheConverterIsClosed)
{
    // I2C reads go unanswered, so `get` waits out its time-out while the signal arrives.
    Simulator a(m_dir, "a", {"--fault", "no-answer:0x01"});
    Child get({"get"}, a.socket(), m_dir.File("get.out"));
    ASSERT_TRUE(a.WaitFor("LED on")) << a.Output();
    get.Signal(SIGINT);
    // The read failed: its code, not 130, so that a wrapper can tell it from done.
    EXPECT_EQ(get.Wait(10s), kFailed);
    EXPECT_TRUE(a.WaitFor("LED off")) << a.Output();
    const std::string out = ReadFile(m_dir.File("get.out"));
    EXPECT_NE(out.find("tarvonctl: interrupted; the command ended with exit 5\n"), std::string::npos) << out;
}

TEST_F(CliTest, ErrorPathsCloseTheConverter)
{
    Simulator off(m_dir, "off", {"--switch", "0"});
    const std::string preset = m_dir.File("p.json");
    WriteFile(preset, R"({"Setup Level": "0IRE"})");
    EXPECT_EQ(RunTool({"load", preset}, off.socket()).code, kUsbDisabled);
    EXPECT_EQ(RunTool({"set", "setup-level=0ire"}, off.socket()).code, kUsbDisabled);
    EXPECT_EQ(off.Count("LED on"), 2);
    ExpectClosed(off);
}

TEST_F(CliTest, TraceShowsEveryReportAndLogShowsTheDeviceLog)
{
    Simulator a(m_dir, "a");
    const Result r = RunTool({"get", "--trace", "--log"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    int written = 0, read = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const char direction = TraceDirection(line, 65);
        written += direction == '>';
        read += direction == '<';
    }
    // LED start (SPIR, SPIW), USB control, settings, LED stop (SPIR, SPIW): six each way.
    EXPECT_EQ(written, 6) << r.err;
    EXPECT_EQ(read, 6) << r.err;
    EXPECT_NE(r.err.find("] Open " + a.socket() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Read settings: 050499a9\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Close " + a.socket() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("] Open"), std::string::npos) << "diagnostics belong on stderr";
    EXPECT_EQ(r.out.find("] > 00"), std::string::npos) << "diagnostics belong on stderr";
}

TEST_F(CliTest, SimulateServesOwnerOnlyAndPrintsWhatHappens)
{
    Simulator a(m_dir, "a", {"--settings", "1234"});
    struct stat st {};
    ASSERT_EQ(lstat(a.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(a.Output().find("settings 0x000004D2"), std::string::npos) << a.Output();
    EXPECT_EQ(WordOf(a), 1234u);

    // A second server on the same socket, or on a file that is not a socket, is refused.
    ExpectOneErrorLine(RunTool({"simulate", "--socket", a.socket()}, ""), kFailed, "is a socket in use");
    WriteFile(m_dir.File("file"), "data");
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("file")}, ""), kFailed, "is not a socket");
    EXPECT_EQ(ReadFile(m_dir.File("file")), "data");
    // Bad state options.
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("x.sock"), "--switch", "256"}, ""), kUsage,
                       "bad switch");
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("x.sock"), "--vendor-id", "0x10000"}, ""), kUsage,
                       "bad vendor id");
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("x.sock"), "--fault", "explode"}, ""), kUsage,
                       "unknown fault \"explode\"");
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("x.sock"), "--fault", "no-answer@0"}, ""), kUsage,
                       "fault request number \"0\": requests count from 1");
    ExpectOneErrorLine(RunTool({"simulate", "--socket", m_dir.File("x.sock"), "--fault", "no-answer:0x02@two"}, ""),
                       kUsage, "bad fault request number \"two\"");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("x.sock")));
}


// ---------------------------------------------------------------- faults found as a new user would

TEST_F(CliTest, ABareValueThatCouldMeanTwoConvertersIsRefused)
{
    // "0001" is converter 0's serial number and, as a number, index 1.
    Simulator a(m_dir, "a", {"--serial", "0001"}), b(m_dir, "b", {"--serial", "0000", "--port", "1-2.3"});
    const std::string devices = Devices({&a, &b});
    const Result r = RunTool({"-d", "0001", "info", "--json"}, devices);
    ExpectOneErrorLine(r, kUsage, "\"0001\" could mean converter 0 (serial 0001", true);
    EXPECT_NE(r.err.find("converter 1 (serial 0000"), std::string::npos) << r.err;
    // "0000" likewise: index 0, or converter 1's serial number.
    ExpectOneErrorLine(RunTool({"-d", "0000", "get"}, devices), kUsage, "\"0000\" could mean converter 0");
    EXPECT_EQ(a.Count("LED on") + b.Count("LED on"), 0);

    struct Case {
        std::string choice;
        std::string serial;
    };
    const Case cases[] = {
        {"serial:0001", "0001"}, {"index:1", "0000"},          {"index:0", "0001"},     {"path:" + a.socket(), "0001"},
        {"port:1-2.3", "0000"},  {"1-2.3", "0000"},            {b.socket(), "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        const Result ok = RunTool({"-d", c.choice, "info", "--json"}, devices);
        ASSERT_EQ(ok.code, 0) << ok.err;
        EXPECT_EQ(Parse(ok)["device"]["serial"], c.serial);
    }
    ExpectOneErrorLine(RunTool({"-d", "index:2", "get"}, devices), kNotFound, "no converter matches \"index:2\"");
    ExpectOneErrorLine(RunTool({"-d", "port:9-9", "get"}, devices), kNotFound, "no converter matches \"port:9-9\"");
}

TEST_F(CliTest, SaveWritesThroughSymbolicLinksAndRefusesWhatIsNoFile)
{
    Simulator a(m_dir, "a");
    const std::string target = m_dir.File("target.json"), link = m_dir.File("link.json");
    WriteFile(target, "old");
    std::filesystem::create_symlink("target.json", link);
    const Result r = RunTool({"save", link}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(json::parse(ReadFile(target)).size(), 11u);

    // A dangling link: the file it names is made.
    std::filesystem::create_symlink("new.json", m_dir.File("dangling.json"));
    ASSERT_EQ(RunTool({"save", m_dir.File("dangling.json")}, a.socket()).code, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir.File("dangling.json")));
    EXPECT_EQ(json::parse(ReadFile(m_dir.File("new.json"))).size(), 11u);

    // A link to a device, and a device: refused, left as they are.
    std::filesystem::create_symlink("/dev/null", m_dir.File("null.json"));
    ExpectOneErrorLine(RunTool({"save", m_dir.File("null.json")}, a.socket()), kUsage, "is not a regular file");
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir.File("null.json")));
    ExpectOneErrorLine(RunTool({"save", "/dev/null"}, a.socket()), kUsage, "is not a regular file");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    // - is standard output for save and standard input for load.
    const Result out = RunTool({"save", "-"}, a.socket());
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(json::parse(out.out)["Video Input Source"], "HDMI");
    WriteFile(m_dir.File("in.json"), R"({"Video Input Source": "DVI-D"})");
    const Result in = RunTool({"load", "-"}, a.socket(), Io{m_dir.File("in.json"), ""});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_EQ(WordOf(a), 0x050599A9u);
    ExpectClosed(a);
}

// Another user's link in a folder others may write to is the old symlink
// attack on root: it must not steer a save, as the kernel would not let it.
TEST_F(CliTest, SaveFollowsNoLinkOfAnotherUserInASharedFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user need root to make";
    constexpr uid_t kNobody = 65534;
    Simulator a(m_dir, "a");
    const std::string secret = m_dir.File("secret"), locked = m_dir.File("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        std::string to;  // what the link names
        bool followed;
    };
    const Case cases[] = {
        {"sticky, another user's link to root's file", 01777, 0, kNobody, secret, false},
        {"sticky, a dangling link into a folder that user may not write", 01777, 0, kNobody, locked + "/new.json",
         false},
        {"other-writable without the sticky bit", 0777, 0, kNobody, secret, false},
        {"sticky, this user's own link", 01777, 0, 0, secret, true},
        {"sticky, the folder owner's link", 01777, kNobody, kNobody, secret, true},
        {"a folder only its owner writes, another user's link", 0755, kNobody, kNobody, secret, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(secret, "root's own");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        std::filesystem::remove(locked + "/new.json");
        const std::string shared = m_dir.File("shared" + std::to_string(n++));
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        const std::string link = shared + "/preset.json";
        std::filesystem::create_symlink(c.to, link);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

        const Result r = RunTool({"save", link}, a.socket());
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (c.followed) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(json::parse(ReadFile(c.to)).size(), 11u);
        } else {
            ExpectOneErrorLine(r, kFailed, "is a symbolic link of another user in the shared folder");
            EXPECT_EQ(ReadFile(secret), "root's own");
            EXPECT_FALSE(std::filesystem::exists(locked + "/new.json"));
        }
    }
    ExpectClosed(a);
}

TEST_F(CliTest, PresetEdgesAreRefused)
{
    Simulator b(m_dir, "b");
    struct Case {
        const char* name;
        std::string text;
        const char* part;
    };
    const Case cases[] = {
        {"a key twice", R"({"REF Mode":"ON","REF Mode":"OFF"})", "names \"REF Mode\" twice"},
        {"bytes after a zero", std::string(R"({"Video Input Source":"DVI-D"})") + '\0' + "garbage",
         "is not valid JSON: a zero byte at offset 30"},
        {"bytes after the object", R"({"Video Input Source":"DVI-D"} x)", "is not valid JSON"},
        {"a huge number", "{\"Setup Level\": " + std::string(500000, '7') + "}", "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_dir.File("bad.json"), c.text);
        const Result r = RunTool({"load", m_dir.File("bad.json")}, b.socket());
        ExpectOneErrorLine(r, kUsage, c.part);
        EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("syntax error while parsing"), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 2048u) << "an error line stays short";
        const Result check = RunTool({"check", m_dir.File("bad.json")}, b.socket());
        EXPECT_EQ(check.code, kUsage);
    }
    EXPECT_EQ(b.Count("LED on"), 0) << "the converter was opened";
    EXPECT_EQ(WordOf(b), 0x050499A9u);
}

TEST_F(CliTest, AFailedWriteToStandardOutputIsAnError)
{
    Simulator a(m_dir, "a");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get"}, {"decode", "1", "--json"}, {"list"}, {"set", "frame-sync=on", "--json"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = RunTool(args, a.socket(), Io{"", "/dev/full"});
        EXPECT_EQ(r.code, kFailed) << r.err;
        EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
        EXPECT_NE(r.err.find("cannot write to standard output: No space left on device"), std::string::npos) << r.err;
    }
    // The write itself was done and closed properly.
    EXPECT_EQ(WordOf(a), 0x05049BA9u);
    ExpectClosed(a);
}

TEST_F(CliTest, AWriteWhoseAnswerIsLostIsReadBack)
{
    // The converter takes the word but its answer to IICW never comes.
    Simulator a(m_dir, "a", {"--fault", "no-answer:0x02"});
    const Result r = RunTool({"set", "frame-sync=on"}, a.socket());
    EXPECT_EQ(r.code, kUnconfirmed) << r.err;
    EXPECT_NE(r.out.find("did not confirm the write, but it now holds the new settings word"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("reading back shows it holds 0x05049BA9"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed to write settings."), std::string::npos) << r.err;
    EXPECT_EQ(WordOf(a), 0x05049BA9u);

    const Result j = RunTool({"set", "frame-sync=off", "--json"}, a.socket());
    EXPECT_EQ(j.code, kUnconfirmed) << j.err;
    EXPECT_EQ(Parse(j)["confirmed"], false);
    EXPECT_EQ(Parse(j)["verified"], true);
    EXPECT_EQ(Parse(j)["new_word"], "0x050499A9");
    EXPECT_EQ(a.Count("Write protect released"), a.Count("Write protect set"));
    ExpectClosed(a);
}

TEST_F(CliTest, AWriteProtectLeftUnconfirmedIsSaidTruly)
{
    // The release is answered; the restore and its retry are not (yet taken).
    Simulator a(m_dir, "a", {"--fault", "no-answer:0x05@2+"});
    const Result r = RunTool({"set", "frame-sync=on"}, a.socket());
    EXPECT_EQ(r.code, kUnconfirmed) << r.err;
    EXPECT_NE(r.out.find("The settings were written and read back, but write protect could not be confirmed set "
                         "again.\nSettings word: 0x050499A9 -> 0x05049BA9\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("did not confirm the write"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "tarvonctl: wrote 0x05049BA9 and read it back, but write protect could not be confirmed set "
                     "again; setting the same settings once more sets it\n");
    EXPECT_EQ(WordOf(a), 0x05049BA9u);
    // As it says: the same set finds nothing to write and looks at write protect.
    const Result again = RunTool({"set", "frame-sync=on", "--json"}, a.socket());
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(Parse(again)["changed"], false);
    ExpectClosed(a);
}

TEST_F(CliTest, ACommandThatFailsSaysWhy)
{
    struct Case {
        const char* fault;
        const char* cause;
    };
    const Case cases[] = {
        {"wrong-seqno:0x01", "(the converter did not answer reading the USB-control state within 300 ms)"},
        {"error-flag:0x01", "(the converter reported an error reading the USB-control state)"},
        {"short-report:0x01", "(the converter did not answer reading the USB-control state within 300 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Simulator a(m_dir, "a", {"--fault", c.fault});
        ExpectOneErrorLine(RunTool({"get"}, a.socket()), kFailed,
                           std::string("could not read the USB-control state ") + c.cause);
    }
}

TEST_F(CliTest, HelpVersionAndUnknownCommands)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string part;
    };
    const Case cases[] = {
        {{"lst"}, kUsage, "unknown command \"lst\"; did you mean \"list\"?"},
        {{"--json", "idenify"}, kUsage, "unknown command \"idenify\"; did you mean \"identify\"?"},
        {{"-d", "0", "xyzzy"}, kUsage, "unknown command \"xyzzy\" (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ExpectOneErrorLine(RunTool(c.args, ""), c.code, c.part, c.args.front() == "--json");
    }
    const Result version = RunTool({"--version"}, "");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "tarvonctl " TARVO_VERSION "\n");
    const Result help = RunTool({"help"}, "");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("monitor"), std::string::npos) << help.out;
    const Result helpSet = RunTool({"help", "set"}, "");
    EXPECT_NE(helpSet.out.find("--dry-run"), std::string::npos) << helpSet.out;

    const Result get = RunTool({"get", "--help"}, "");
    EXPECT_NE(get.out.find("--device"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("--json"), std::string::npos) << get.out;
    const Result set = RunTool({"set", "--help"}, "");
    EXPECT_NE(set.out.find("Video Input Source: Component (SMPTE), Component (BETACAM), S Video, HDMI"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("Audio Input Level: 0dBu, +4dBu, -20dBu, 0.5Vrms (2VrmsFS)"), std::string::npos);
}

TEST_F(CliTest, SettingTheValueHeldWritesNothing)
{
    Simulator a(m_dir, "a");
    const Result r = RunTool({"set", "video-input-source=hdmi", "frame-sync=off"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No change: the converter already holds these settings (0x050499A9).\n");
    const Result j = RunTool({"set", "video-input-source=hdmi", "--json"}, a.socket());
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(Parse(j)["changed"], false);
    EXPECT_EQ(Parse(j)["changes"], json::array());
    WriteFile(m_dir.File("same.json"), R"({"Video Input Source": "HDMI"})");
    EXPECT_EQ(RunTool({"load", m_dir.File("same.json")}, a.socket()).code, 0);
    ExpectClosed(a);
    EXPECT_EQ(a.Count("Write protect released"), 0) << a.Output();
    EXPECT_EQ(a.Count("Settings word"), 0) << a.Output();
}

TEST_F(CliTest, AnUnplugEndsTheCommandAsAFailure)
{
    auto a = std::make_unique<Simulator>(m_dir, "a");
    Child identify({"identify", "--seconds", "20"}, a->socket(), m_dir.File("identify.out"));
    ASSERT_TRUE(a->WaitFor("LED on")) << a->Output();
    a->Stop();  // the server going away is an unplug
    const int code = identify.Wait(5s);
    EXPECT_NE(code, -1) << "identify waited out its time after the unplug";
    EXPECT_EQ(code, kFailed);
    const std::string out = ReadFile(m_dir.File("identify.out"));
    EXPECT_NE(out.find("the converter went away (unplugged)"), std::string::npos) << out;
    EXPECT_EQ(out.find("its LED stopped"), std::string::npos) << out;

    // A converter that hangs up instead of answering.
    Simulator gone(m_dir, "gone", {"--fault", "unplug:0x01"});
    ExpectOneErrorLine(RunTool({"get"}, gone.socket()), kFailed, "the converter went away (unplugged)");
    ExpectOneErrorLine(RunTool({"set", "frame-sync=on"}, gone.socket()), kFailed, "went away");
}

TEST_F(CliTest, AHangUpOrAClosedPipeStillClosesTheConverter)
{
    {
        // SIGHUP while the settings are written: write protect is set again and the LED stops.
        Simulator a(m_dir, "a", {"--fault", "late-answer:0x02"});
        Child set({"set", "frame-sync=on"}, a.socket(), m_dir.File("set.out"));
        ASSERT_TRUE(a.WaitFor("Write protect released")) << a.Output();
        set.Signal(SIGHUP);
        // The write's own outcome (not confirmed, yet taken) is the exit code.
        EXPECT_EQ(set.Wait(10s), kUnconfirmed) << ReadFile(m_dir.File("set.out"));
        EXPECT_TRUE(a.WaitFor("Write protect set")) << a.Output();
        EXPECT_TRUE(a.WaitFor("LED off")) << a.Output();
    }
    {
        // stdout nobody reads: no death by SIGPIPE, the LED stops, the failed write is reported.
        Simulator a(m_dir, "b");
        Child identify({"identify", "--seconds", "1"}, a.socket(), m_dir.File("identify.err"), Child::Stdout::ClosedPipe);
        EXPECT_EQ(identify.Wait(10s), kFailed);
        EXPECT_TRUE(a.WaitFor("LED off")) << a.Output();
        EXPECT_NE(ReadFile(m_dir.File("identify.err")).find("cannot write to standard output: Broken pipe"),
                  std::string::npos);
    }
    {
        // The simulator stops on SIGHUP and takes its socket with it.
        Child sim({"simulate", "--socket", m_dir.File("s.sock")}, "", m_dir.File("sim.out"));
        for (int i = 0; i < 100 && !std::filesystem::exists(m_dir.File("s.sock")); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(m_dir.File("s.sock")));
        sim.Signal(SIGHUP);
        EXPECT_EQ(sim.Wait(10s), 0);
        EXPECT_FALSE(std::filesystem::exists(m_dir.File("s.sock")));
    }
}

TEST_F(CliTest, DeviceTextNeverSteersTheTerminal)
{
    // A title-setting OSC and a screen clear; then a C1 CSI and a right-to-left override.
    Simulator a(m_dir, "a", {"--serial", "\x1b]0;PWNED\x07\x1b[2J"}), b(m_dir, "b", {"--serial", "A\xc2\x9b" "2J\xe2\x80\xae" "B"});
    const std::string devices = Devices({&a, &b});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--log"},
                                                  {"-d", "0", "get", "--log"}, {"--all", "info", "--log"}}) {
        SCOPED_TRACE(args[0] + args[1]);
        const Result r = RunTool(args, devices);
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string* text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
            EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
            EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
            EXPECT_EQ(text->find("\xe2\x80\xae"), std::string::npos) << *text;
        }
    }
    const Result list = RunTool({"list"}, devices);
    EXPECT_NE(list.out.find("serial \\x1b]0;PWNED\\x07\\x1b[2J  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("serial A\\x9b2J\\u202eB  "), std::string::npos) << list.out;
}

TEST_F(CliTest, TextThatIsNotUtf8IsPrintedWithReplacements)
{
    const std::string dir = m_dir.File("bad\xff");
    std::filesystem::create_directory(dir);
    Simulator a(m_dir, "a");
    // The socket, reached through a folder whose name is not UTF-8.
    const std::string socket = dir + "/a.sock";
    std::filesystem::create_symlink(a.socket(), socket);
    const Result list = RunTool({"list", "--json"}, socket);
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(Parse(list)["devices"][0]["path"], m_dir.File("bad\xef\xbf\xbd/a.sock"));

    const std::string preset = m_dir.File("preset\xff.json");
    WriteFile(preset, R"({"Video Input Source": "DVI-D"})");
    const Result load = RunTool({"load", "--json", preset}, a.socket());
    ASSERT_EQ(load.code, 0) << load.err;
    EXPECT_EQ(Parse(load)["file"], m_dir.File("preset\xef\xbf\xbd.json"));
    EXPECT_EQ(WordOf(a), 0x050599A9u);
}

// ---------------------------------------------------------------- for rooms full of converters

TEST_F(CliTest, EveryConverterAtOnceWithTheWorstOutcome)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002", "--port", "1-4"}),
        mute(m_dir, "mute", {"--serial", "VC0003", "--fault", "no-answer:0x01"});
    const std::string devices = Devices({&a, &b, &mute});

    const Result text = RunTool({"--all", "set", "frame-sync=on"}, devices);
    EXPECT_EQ(text.code, kFailed) << text.err;
    EXPECT_NE(text.out.find("== converter 0 (serial VC0001, " + a.socket() + ") ==\nFrame Synchronizer: OFF"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("== converter 1 (serial VC0002, port 1-4, " + b.socket() + ") ==\n"), std::string::npos);
    EXPECT_NE(text.err.find("tarvonctl: converter 2: could not read the USB-control state; nothing was written"),
              std::string::npos)
        << text.err;
    EXPECT_EQ(WordOf(a), 0x05049BA9u);
    EXPECT_EQ(RunTool({"-d", "1", "get", "--json"}, devices).code, 0);

    const Result j = RunTool({"-d", "all", "get", "--json"}, devices);
    EXPECT_EQ(j.code, kFailed);
    const json doc = Parse(j);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["exit"], 0);
    EXPECT_EQ(doc[0]["result"]["word"], "0x05049BA9");
    EXPECT_EQ(doc[1]["device"]["port"], "1-4");
    EXPECT_EQ(doc[2]["exit"], kFailed);
    EXPECT_TRUE(doc[2]["result"].is_null());
    EXPECT_NE(doc[2]["error"].get<std::string>().find("could not read"), std::string::npos);

    // -d repeated, a converter named twice counted once.
    const Result two = RunTool({"-d", "0", "-d", "serial:VC0002", "-d", "index:0", "info", "--json"}, devices);
    ASSERT_EQ(two.code, 0) << two.err;
    ASSERT_EQ(Parse(two).size(), 2u);
    EXPECT_EQ(Parse(two)[1]["device"]["serial"], "VC0002");
    ExpectOneErrorLine(RunTool({"--all", "save", m_dir.File("x.json")}, devices), kUsage, "choose one converter");

    // A -d that names no converter is passed over: the others run, the exit
    // code is the worst, and the one missing is said once.
    ASSERT_EQ(WordOf(b), 0x05049BA9u);
    const Result past = RunTool({"-d", "serial:GONE", "-d", "serial:VC0002", "--json", "set", "frame-sync=off"}, devices);
    EXPECT_EQ(past.code, kNotFound) << past.err;
    ASSERT_EQ(Parse(past).size(), 1u);
    EXPECT_EQ(Parse(past)[0]["device"]["serial"], "VC0002");
    EXPECT_EQ(Parse(past)[0]["exit"], 0);
    EXPECT_EQ(CountOf(past.err, "tarvonctl: no converter matches \"serial:GONE\""), 1) << past.err;
    EXPECT_EQ(WordOf(b), 0x050499A9u);
    const Result none = RunTool({"-d", "serial:GONE", "-d", "serial:LOST", "set", "frame-sync=off"}, devices);
    EXPECT_EQ(none.code, kNotFound);
    EXPECT_EQ(CountOf(none.err, "\n"), 2) << none.err;
    EXPECT_NE(none.err.find("\"serial:LOST\""), std::string::npos) << none.err;
    // save writes one converter's file: nothing to go on with.
    ExpectOneErrorLine(RunTool({"-d", "0", "-d", "serial:GONE", "save", m_dir.File("y.json")}, devices), kNotFound,
                       "no converter matches \"serial:GONE\"");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("y.json")));
    ExpectClosed(a);
    ExpectClosed(b);
    ExpectClosed(mute);
}

// Sixteen threads announce at once: each line must reach stderr whole.
TEST_F(CliTest, EveryConvertersLineOnStderrIsWhole)
{
    std::vector<std::unique_ptr<Simulator>> rack;
    std::string devices;
    for (int i = 0; i < 16; ++i) {
        rack.push_back(std::make_unique<Simulator>(m_dir, "r" + std::to_string(i)));
        devices += (devices.empty() ? "" : ":") + rack.back()->socket();
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Result r = RunTool({"--all", "identify", "--seconds", "1"}, devices);
        ASSERT_EQ(r.code, 0) << r.err;
        std::istringstream lines(r.err);
        std::string line;
        std::set<std::string> named;
        while (std::getline(lines, line)) {
            const std::string head = "tarvonctl: converter ", tail = " s (Ctrl-C ends it early)";
            ASSERT_EQ(line.rfind(head, 0), 0u) << "a line that runs into another:\n" << r.err;
            ASSERT_GE(line.size(), head.size() + tail.size()) << r.err;
            ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << r.err;
            named.insert(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
        }
        EXPECT_EQ(named.size(), 16u) << r.err;
    }
}

TEST_F(CliTest, ConvertersAreOpenAtTheSameTime)
{
    Simulator a(m_dir, "a"), b(m_dir, "b"), c(m_dir, "c");
    Child identify({"--all", "identify", "--seconds", "8"}, Devices({&a, &b, &c}), m_dir.File("identify.out"));
    // One after the other, the second would light only when the first is done.
    for (const Simulator* s : {&a, &b, &c})
        EXPECT_TRUE(s->WaitFor("LED on", 1, 5s)) << s->Output();
    EXPECT_EQ(a.Count("LED off") + b.Count("LED off") + c.Count("LED off"), 0);
    identify.Signal(SIGINT);
    EXPECT_EQ(identify.Wait(10s), 0);
    ExpectClosed(a);
    ExpectClosed(b);
    ExpectClosed(c);
}

TEST_F(CliTest, CheckComparesAndWritesNothing)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--settings", "0x05039DA9"});  // b: VIS without an entry
    const std::string devices = Devices({&a, &b}), preset = m_dir.File("p.json");
    WriteFile(preset, R"({"Video Input Source": "HDMI", "Audio Headroom": "18dB"})");
    const Result same = RunTool({"-d", "0", "check", preset}, devices);
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "Matches the preset.\n");
    const Result differs = RunTool({"-d", "1", "check", preset}, devices);
    EXPECT_EQ(differs.code, 1) << differs.err;
    EXPECT_EQ(differs.out, "Video Input Source: (no entry for field 0x00030000), preset HDMI\n"
                           "Differs from the preset in 1 setting.\n");
    // Nor is a field without an entry taken for the row a bare decode would give it.
    const std::string first = m_dir.File("first.json");
    WriteFile(first, R"j({"Video Input Source": "Component (SMPTE)"})j");
    const Result unlisted = RunTool({"-d", "1", "check", first}, devices);
    EXPECT_EQ(unlisted.code, 1) << unlisted.err;
    EXPECT_EQ(unlisted.out, "Video Input Source: (no entry for field 0x00030000), preset Component (SMPTE)\n"
                            "Differs from the preset in 1 setting.\n");
    const Result j = RunTool({"--all", "check", preset, "--json"}, devices);
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(Parse(j)[0]["result"]["matches"], true);
    EXPECT_EQ(Parse(j)[1]["exit"], 1);
    EXPECT_EQ(Parse(j)[1]["result"]["differences"][0]["label"], "Video Input Source");
    EXPECT_TRUE(Parse(j)[1]["result"]["differences"][0]["converter"].is_null());
    EXPECT_EQ(a.Count("Write protect"), 0);
    EXPECT_EQ(b.Count("Write protect"), 0);
}

TEST_F(CliTest, DryRunShowsTheChangesAndWritesNothing)
{
    Simulator a(m_dir, "a");
    const Result r = RunTool({"set", "--dry-run", "frame-sync=on"}, a.socket());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Frame Synchronizer: OFF (Input Sync) -> ON (Internal Sync)\n"
                     "Dry run: nothing written.\n"
                     "Settings word: 0x050499A9 -> 0x05049BA9\n");
    WriteFile(m_dir.File("p.json"), R"({"Video Input Source": "DVI-D"})");
    const Result l = RunTool({"load", "--dry-run", "--json", m_dir.File("p.json")}, a.socket());
    ASSERT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(Parse(l)["dry_run"], true);
    EXPECT_EQ(Parse(l)["new_word"], "0x050599A9");
    EXPECT_EQ(Parse(l)["changes"][0]["to"], "DVI-D");
    EXPECT_EQ(a.Count("Write protect"), 0);
    EXPECT_EQ(WordOf(a), 0x050499A9u);
}

TEST_F(CliTest, LoadFromAFolderPicksEachConvertersPreset)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002", "--port", "3-1"}),
        c(m_dir, "c", {"--serial", "../evil"}), d(m_dir, "d", {"--serial", "port-3-1"});
    const std::string dir = m_dir.File("presets");
    std::filesystem::create_directory(dir);
    // Where the serial "../evil" would lead, were it taken for a file name.
    WriteFile(m_dir.File("evil.json"), R"({"Video Input Source": "HDMI"})");
    WriteFile(dir + "/VC0001.json", R"({"Video Input Source": "DVI-D"})");
    WriteFile(dir + "/port-3-1.json", R"({"Video Input Source": "S Video"})");
    WriteFile(dir + "/default.json", R"({"Video Input Source": "Color-bar"})");
    const Result r = RunTool({"--all", "load", "--dir", dir, "--json"}, Devices({&a, &b, &c, &d}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Parse(r)[0]["result"]["file"], dir + "/VC0001.json");
    EXPECT_EQ(Parse(r)[1]["result"]["file"], dir + "/port-3-1.json");
    EXPECT_EQ(Parse(r)[2]["result"]["file"], dir + "/default.json");  // a serial that is no file name
    EXPECT_EQ(Parse(r)[3]["result"]["file"], dir + "/default.json");  // nor another rule's file
    EXPECT_EQ(WordOf(a), 0x050599A9u);
    EXPECT_EQ(WordOf(b), 0x050299A9u);
    EXPECT_EQ(WordOf(c), 0x050F99A9u);
    EXPECT_EQ(WordOf(d), 0x050F99A9u);

    // In text too, and in a failure's line: which file it was.
    WriteFile(dir + "/VC0001.json", R"({"Video Input Source": "HDMI"})");
    const Result text = RunTool({"load", "--dir", dir}, a.socket());
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.rfind("Preset: " + dir + "/VC0001.json\nVideo Input Source: DVI-D -> HDMI\n", 0), 0u)
        << text.out;
    Simulator off(m_dir, "off", {"--serial", "VC0009", "--switch", "8"});
    ExpectOneErrorLine(RunTool({"load", "--dir", dir}, off.socket()), kUsbDisabled,
                       "set rotary switch 1 (Input) to 9. (preset \"" + dir + "/default.json\")");
    std::filesystem::remove(dir + "/default.json");
    ExpectOneErrorLine(RunTool({"load", "--dir", dir}, c.socket()), kUsage, "no preset for this converter");
}

TEST_F(CliTest, MonitorPrintsConvertersArrivingAndLeaving)
{
    auto a = std::make_unique<Simulator>(m_dir, "a");
    const std::string later = m_dir.File("b.sock");
    Child monitor({"monitor", "--json"}, a->socket() + ":" + later, m_dir.File("monitor.out"));
    auto lines = [&] {
        std::vector<json> events;
        std::istringstream in(ReadFile(m_dir.File("monitor.out")));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '{')
                events.push_back(json::parse(line));
        }
        return events;
    };
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 200 && lines().size() < n; ++i)
            std::this_thread::sleep_for(50ms);
        return lines();
    };
    auto events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "present");
    EXPECT_EQ(events[0]["device"]["path"], a->socket());

    Simulator b(m_dir, "b", {"--serial", "VC0002", "--port", "2-1"});
    events = waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "added");
    EXPECT_EQ(events[1]["device"]["serial"], "VC0002");
    EXPECT_EQ(events[1]["device"]["port"], "2-1");

    a.reset();
    events = waitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["event"], "removed");
    EXPECT_EQ(events[2]["device"]["serial"], "VC0001");

    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(10s), 0);
    EXPECT_EQ(b.Count("LED on"), 0) << "monitoring opens nothing";
}

// ---------------------------------------------------------------- one converter, many programs

// Every word the converter recorded as written ("Settings word written: 0x...").
std::vector<std::string> WordsWritten(const Simulator& sim)
{
    std::vector<std::string> words;
    std::istringstream lines(sim.Output());
    const std::string prefix = "Settings word written: ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            words.push_back(line.substr(prefix.size()));
    return words;
}

TEST_F(CliTest, TwoProgramsOnOneConverterNeverTakeEachOthersAnswers)
{
    // Each program runs its command in a loop, both at once, on converter 0 (its
    // word 0x050499A9): each command does its work or says the converter is in
    // use, and the converter is only ever written a word one of them meant.
    const std::string dviD = "video-input-source=dvi-d", sVideo = "video-input-source=s-video";
    const std::set<std::string> meant = {"0x050599A9", "0x050299A9"};
    struct Case {
        const char* name;
        std::vector<std::string> first, second;
    };
    const Case cases[] = {
        {"set against set", {"set", dviD}, {"set", sVideo}},
        {"set against info", {"set", dviD}, {"info"}},
        {"-d against --all", {"-d", "0", "set", sVideo}, {"--all", "set", dviD}},
    };
    constexpr int kRounds = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator a(m_dir, "shared"), b(m_dir, "other", {"--serial", "VC0002"});
        const std::string devices = Devices({&a, &b});
        auto loop = [&](const std::vector<std::string>& args) {
            std::vector<Result> results;
            for (int i = 0; i < kRounds; ++i)
                results.push_back(RunTool(args, devices));
            return results;
        };
        std::vector<Result> first;
        std::thread other([&] { first = loop(c.first); });
        std::vector<Result> results = loop(c.second);
        other.join();
        results.insert(results.end(), first.begin(), first.end());

        int done = 0;
        for (const Result& r : results) {
            if (r.code == 0) {
                ++done;
                continue;
            }
            EXPECT_EQ(r.code, kInUse) << r.err;
            EXPECT_NE(r.err.find("is in use by another program (pid "), std::string::npos) << r.err;
        }
        EXPECT_GT(done, kRounds) << "the lock let hardly any command through";
        const std::vector<std::string> written = WordsWritten(a);
        EXPECT_FALSE(written.empty()) << a.Output();
        for (const std::string& word : written)
            EXPECT_TRUE(meant.count(word)) << "a word nobody meant was written: " << word << "\n" << a.Output();
        EXPECT_EQ(a.Count("refused: write protect is set"), 0) << "one write ran inside the other's write protect sequence";
        ExpectClosed(a);
        ExpectClosed(b);
    }
}

TEST_F(CliTest, AConverterInUseIsRefusedPlainlyAndFreedWhenItsHolderDies)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002"});
    const std::string devices = Devices({&a, &b});
    Child holder({"-d", "0", "identify", "--seconds", "60"}, devices, m_dir.File("holder.out"));
    ASSERT_TRUE(a.WaitFor("LED on")) << a.Output();

    ExpectOneErrorLine(RunTool({"--wait", "0.3", "get"}, devices), kInUse,
                       "tarvonctl: converter 0 (" + a.socket() + ") is in use by another program (pid " +
                           std::to_string(holder.pid()) + ", tarvonctl); waited 0.3 s");
    // It sleeps between its tries: a whole second's wait hardly uses the processor.
    const auto childrenCpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto cpuBefore = childrenCpu();
    const Result waited = RunTool({"--wait", "1", "get"}, devices);
    const auto cpu = childrenCpu() - cpuBefore;
    EXPECT_EQ(waited.code, kInUse) << waited.err;
    EXPECT_LT(cpu, 300ms) << "a wait that spins: "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms";
    // With every converter, the free one does its work and the outcome is the worst.
    const Result all = RunTool({"--all", "--wait", "0", "get", "--json"}, devices);
    EXPECT_EQ(all.code, kInUse) << all.err;
    const json doc = Parse(all);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["exit"], kInUse);
    EXPECT_EQ(doc[1]["exit"], 0);
    EXPECT_EQ(doc[1]["result"]["word"], "0x050499A9");
    // Nothing but the holder reached the converter: no LED off, no second LED on.
    EXPECT_EQ(a.Count("LED on"), 1);
    EXPECT_EQ(a.Count("LED off"), 0);

    // A stop signal ends even a long wait, and nothing reached the converter.
    Child waiting({"--wait", "600", "get"}, devices, m_dir.File("waiting.out"));
    std::this_thread::sleep_for(300ms);
    waiting.Signal(SIGINT);
    EXPECT_EQ(waiting.Wait(20s), 130) << ReadFile(m_dir.File("waiting.out"));
    EXPECT_EQ(a.Count("LED on"), 1);

    // A holder that cannot clean up frees the converter all the same, at once.
    holder.Signal(SIGKILL);
    EXPECT_EQ(holder.Wait(5s), 128 + SIGKILL);
    const Result after = RunTool({"--wait", "0", "get", "--json"}, devices);
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(Parse(after)["word"], "0x050499A9");
}

}  // namespace
}  // namespace tarvo::clitest
