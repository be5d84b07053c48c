// SPDX-License-Identifier: GPL-3.0-or-later
#include "tarvo/release.h"
#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "device/versions.h"
#include "hid/diagnostics.h"
#include "base/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>

namespace tarvo::cli {

using tarvo::settings::kSettings;

std::string FirmwareVersion(uint32_t reg)
{
    return text::WideToUtf8(device::FirmwareVersion(reg));
}

std::string UcomVersion(uint32_t ucom)
{
    return text::WideToUtf8(device::UcomVersion(ucom));
}

std::string FirmwareLine(uint32_t reg, uint32_t ucom)
{
    return text::WideToUtf8(device::FirmwareLine(reg, ucom));
}

Json Versioned(const Json& doc)
{
    if (doc.is_array()) {
        Json items = Json::array();
        for (const Json& item : doc)
            items.push_back(item.is_object() ? Versioned(item) : item);
        return items;
    }
    if (!doc.is_object())
        return doc;
    Json v;
    v["format_version"] = kJsonFormatVersion;
    for (const auto& [key, value] : doc.items())
        v[key] = value;
    return v;
}

void PrintJson(const Json& doc)
{
    Out(JsonText(Versioned(doc)) + "\n");
}

uint32_t ParseNumber(const std::string& text, uint32_t max, const std::string& what)
{
    uint32_t value;
    try {
        value = ParseWord(text);
    } catch (const Error&) {
        throw Error(kExitUsage, "bad " + what + " " + Quote(text) + "; expected a number from 0 to " +
                                    std::to_string(max));
    }
    if (value > max)
        throw Error(kExitUsage, "bad " + what + " " + Quote(text) + "; expected a number from 0 to " +
                                    std::to_string(max));
    return value;
}

Json SettingsJson(uint32_t word)
{
    Json list = Json::array();
    const tarvo::settings::Indices rows = tarvo::settings::Decode(word);
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const auto& s = kSettings[i];
        const bool has = tarvo::settings::HasEntry(s, word);
        Json item;
        item["label"] = Utf8(s.label);
        item["name"] = s.name;
        item["has_entry"] = has;
        item["entry"] = has ? Json(Utf8(s.items[rows[i]].text)) : Json(nullptr);
        item["row"] = has ? Json(rows[i]) : Json(nullptr);
        item["field"] = FormatWord(word & s.mask());
        list.push_back(item);
    }
    return list;
}

std::string SettingsText(uint32_t word)
{
    std::string out;
    const tarvo::settings::Indices rows = tarvo::settings::Decode(word);
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const auto& s = kSettings[i];
        char label[40];
        std::snprintf(label, sizeof label, "%-21s", (Utf8(s.label) + ":").c_str());
        out += label;
        if (tarvo::settings::HasEntry(s, word))
            out += Utf8(s.items[rows[i]].text);
        else
            out += "(no entry for field " + FormatWord(word & s.mask()) + ")";
        out += '\n';
    }
    char label[40];
    std::snprintf(label, sizeof label, "%-21s", "Settings word:");
    return out + label + FormatWord(word) + "\n";
}

// The word with its settings, as decode and compose print it.
Json WordJson(uint32_t word)
{
    Json doc;
    doc["word"] = FormatWord(word);
    doc["value"] = word;
    doc["settings"] = SettingsJson(word);
    return doc;
}

int CmdDecode(const CommonOptions& o, const std::string& text)
{
    const uint32_t word = ParseWord(text);
    if (o.json)
        PrintJson(WordJson(word));
    else
        Out(SettingsText(word));
    return kExitOk;
}

int CmdCompose(const CommonOptions& o, const std::vector<std::string>& assignments)
{
    // Unnamed settings take their first row.
    tarvo::settings::Indices rows{};
    for (const auto& [setting, row] : ParseAssignments(assignments))
        rows[setting] = row;
    const uint32_t word = tarvo::settings::Compose(rows);
    if (o.json)
        PrintJson(WordJson(word));
    else
        Out(FormatWord(word) + "\n");
    return kExitOk;
}

namespace {

constexpr int kDefaultIdentifySeconds = 10;
constexpr int kMaxIdentifySeconds = 24 * 60 * 60;

const char* const kCommands[] = {"list",  "info",     "get",     "set",     "save",    "load",    "check",
                                 "identify", "monitor", "decode", "compose", "simulate", "help"};

// What the parser refused, in this program's words rather than the library's
// ("The following argument was not expected: x"); anything else as it came.
std::string ParseErrorText(const std::string& what)
{
    static const std::regex extras(R"(The following arguments? (?:was|were) not expected: (.*))");
    static const std::regex convert(R"(Could not convert: (\S+) = (.*))");
    static const std::regex required(R"((\S+) is required)");
    static const std::regex needsValue(R"((\S+): \d+ required (\S+) missing)");
    static const std::regex range(R"((\S+): Value (.*) not in range (\S+) to (\S+))");
    std::smatch m;
    if (std::regex_match(what, m, extras)) {
        std::istringstream words(m[1].str());
        std::string word, unexpected;
        int count = 0;
        while (words >> word) {
            unexpected += (unexpected.empty() ? "" : " ") + Quote(word);
            ++count;
        }
        const bool option = m[1].str().rfind('-', 0) == 0;
        return std::string(option && count == 1 ? "unknown option " : count == 1 ? "unexpected argument "
                                                                                  : "unexpected arguments ") +
               unexpected;
    }
    if (std::regex_match(what, m, convert))
        return m[1].str() + " cannot take " + Quote(m[2].str());
    if (std::regex_match(what, m, range))
        return m[1].str() + " takes a whole number from " + m[3].str() + " to " + m[4].str() + ", not " +
               Quote(m[2].str());
    if (std::regex_match(what, m, needsValue))
        return m[1].str() + " needs a value (" + m[2].str() + ")";
    if (std::regex_match(what, m, required)) {
        static const std::pair<const char*, const char*> kArguments[] = {
            {"assignments", "NAME=VALUE"}, {"file", "FILE"}, {"word", "WORD"}, {"names", "NAME"}};
        for (const auto& [name, shown] : kArguments) {
            if (m[1].str() == name)
                return std::string("missing ") + shown;
        }
        return "missing " + m[1].str();
    }
    return what;
}

std::size_t Distance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The first argument that is neither an option nor an option's value: the
// command, if there is one. Empty when there is none.
std::string CommandWord(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d" || a == "--device" || a == "--wait")  // the options that take a value
            ++i;
        else if (a.empty() || a[0] != '-')
            return a;
    }
    return {};
}

std::string CommonHelp()
{
    return "Common options (before or after the command):\n"
           "  -d, --device DEVICE  A converter: index:N, serial:S, path:P, port:P, a bare value that means\n"
           "                       one converter, or all; repeatable. Without it, converter 0.\n"
           "  --all                Every converter found (as -d all)\n"
           "  --json               Print data as JSON (shapes in docs/cli.md)\n"
           "  --trace              Print every report written and read, in hex with a timestamp, on stderr\n"
           "  --log                Print each converter's log on stderr at the end\n"
           "  --wait SECONDS       How long to wait for a converter another program is using (default 3)\n";
}

std::string SettingsHelp()
{
    std::string text = "Settings and their values (case and punctuation do not matter; a unique prefix will do):\n";
    for (const auto& s : kSettings) {
        text += "  " + Utf8(s.label) + ":";
        std::string sep = " ";
        for (const SettingItem& row : s.rows()) {
            text += sep + Utf8(row.text);
            sep = ", ";
        }
        text += "\n";
    }
    return text;
}

// Before parsing, whether the command line asks for JSON.
bool JsonAsked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json")
            return true;
    }
    return false;
}

// A failure that belongs to no converter, as --json prints it.
void PrintJsonFailure(int code, const std::string& line)
{
    Json doc;
    doc["device"] = nullptr;
    doc["exit"] = code;
    doc["error"] = BoundedLine(line);
    PrintJson(doc);
}

}  // namespace

int Run(int argc, char** argv)
{
    IgnoreBrokenPipe();
    CLI::App app{"Configures Tarvo N3 A converters: their settings, presets and identify LED.", "tarvonctl"};
    app.fallthrough();
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every command");
    app.set_version_flag("--version", std::string("tarvonctl ") + TARVO_VERSION);

    CommonOptions common;
    app.add_option("-d,--device", common.devices,
                   "A converter: index:N, serial:S, path:P, port:P, a bare value meaning one converter, or all; "
                   "repeatable")
        ->type_name("DEVICE")
        ->take_last()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--all", common.all, "Every converter found (as -d all)");
    app.add_flag("--json", common.json, "Print data as JSON (shapes in docs/cli.md)");
    app.add_flag("--trace", common.trace, "Print every report written and read, in hex with a timestamp, on stderr");
    app.add_flag("--log", common.log, "Print each converter's log on stderr at the end");
    app.add_option("--wait", common.waitSeconds,
                   "How long to wait for a converter another program is using, in seconds")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) {
                // NaN passes every range comparison: only a finite number will do.
                const double v = std::strtod(text.c_str(), nullptr);
                return std::isfinite(v) && v >= 0 && v <= kMaxWaitSeconds
                           ? std::string()
                           : "expected seconds from 0 to " + std::to_string(static_cast<int>(kMaxWaitSeconds));
            },
            "SECONDS"))
        ->capture_default_str();

    auto* list = app.add_subcommand("list", "List every converter found, virtual ones included");
    auto* info = app.add_subcommand("info", "Show the firmware and uCOM versions and the USB-control state");
    std::vector<std::string> getNames;
    auto* get = app.add_subcommand("get", "Show the eleven settings and the settings word, or the settings named");
    get->add_option("names", getNames, "Settings to show, e.g. video-input-source (a unique prefix will do)")
        ->type_name("NAME");

    std::vector<std::string> setArgs;
    bool setDry = false;
    auto* set = app.add_subcommand("set", "Change settings: NAME=VALUE..., then read them back");
    set->add_option("assignments", setArgs, "e.g. video-input-source=hdmi \"Audio Headroom=18dB\"")
        ->required()
        ->type_name("NAME=VALUE");
    set->add_flag("--dry-run", setDry, "Show what would change; write nothing");

    std::string saveFile;
    auto* save = app.add_subcommand("save", "Save the converter's settings as a preset (JSON)");
    save->add_option("file", saveFile, "The preset file to write; - for standard output")->required()->type_name("FILE");

    std::string loadFile, loadDir;
    bool loadDry = false;
    auto* load = app.add_subcommand("load", "Write the settings of a preset to the converter");
    auto* loadFileOpt = load->add_option("file", loadFile, "The preset file to read; - for standard input")
                            ->type_name("FILE");
    auto* loadDirOpt = load->add_option("--dir", loadDir,
                                        "Each converter takes DIR/<serial>.json, else DIR/port-<port>.json, "
                                        "else DIR/default.json")
                           ->type_name("DIR")
                           ->excludes(loadFileOpt);
    load->add_flag("--dry-run", loadDry, "Show what would change; write nothing");

    std::string checkFile;
    auto* check = app.add_subcommand("check", "Compare each converter with a preset; exit 1 when one differs");
    check->add_option("file", checkFile, "The preset file; - for standard input")->required()->type_name("FILE");

    int seconds = kDefaultIdentifySeconds;
    auto* identify = app.add_subcommand("identify", "Blink the converter's LED for a while, then close it");
    identify->add_option("--seconds", seconds, "How long the LED blinks")
        ->check(CLI::Range(1, kMaxIdentifySeconds))
        ->capture_default_str();

    auto* monitor = app.add_subcommand("monitor", "Print converters as they arrive and leave, until Ctrl-C");

    std::string decodeWord;
    auto* decode = app.add_subcommand("decode", "Show the eleven settings of a settings word (offline)");
    decode->add_option("word", decodeWord, "Decimal or 0x-prefixed hexadecimal")->required()->type_name("WORD");

    std::vector<std::string> composeArgs;
    auto* compose = app.add_subcommand("compose", "Compose a settings word from entries (offline)");
    compose->add_option("assignments", composeArgs, "Unnamed settings take their first entry")
        ->type_name("NAME=VALUE");

    SimulateOptions sim;
    std::string simSwitch, simSettings, simFirmware, simUcom, simSerial, simVendor, simProduct, simPort;
    auto* simulate = app.add_subcommand("simulate", "Serve a virtual converter on a socket until interrupted");
    simulate->add_option("--socket", sim.socket, "The socket path to create (owner-only)")->required();
    auto* oSwitch = simulate->add_option("--switch", simSwitch,
                                         "The USB-control byte; its low four bits are rotary switch 1 (9: enabled)");
    auto* oSettings = simulate->add_option("--settings", simSettings, "The settings word");
    auto* oFirmware = simulate->add_option("--firmware", simFirmware, "The firmware register (0x01020300: 1.2.3)");
    auto* oUcom = simulate->add_option("--ucom", simUcom, "The uCOM version number (1002003: 1.2.3)");
    auto* oSerial = simulate->add_option("--serial", simSerial, "The serial number");
    simulate->add_flag("--no-serial", sim.noSerial, "Report no serial number")->excludes(oSerial);
    auto* oPort = simulate->add_option("--port", simPort, "The port it reports being plugged into (e.g. 1-2.3)");
    auto* oVendor = simulate->add_option("--vendor-id", simVendor, "The USB vendor id");
    auto* oProduct = simulate->add_option("--product-id", simProduct, "The USB product id");
    simulate->add_flag("--locked", sim.locked, "Hold write protect: settings writes are ignored");
    simulate->add_option("--latency", sim.latencyUs,
                         "Answer at the next 1 ms USB frame plus this processing time, as a converter on the bus")
        ->type_name("MICROSECONDS")
        ->check(CLI::Range(0L, 1000000L));
    simulate->add_option("--fault", sim.faults,
                         "Answer badly: no-answer, late-answer, wrong-seqno, error-flag, short-report or unplug, "
                         "optionally :COMMAND, and @N for the Nth matching request only or @N+ from it on "
                         "(e.g. no-answer:0x01@3); repeatable");

    // Listed in --help; handled before parsing, below.
    app.add_subcommand("help", "Show the help of the program or of COMMAND")->allow_extras();

    // Every command's help shows the options it shares with the others.
    for (CLI::App* sub : {list, info, get, set, save, load, check, identify, monitor})
        sub->footer(CommonHelp());
    set->footer(CommonHelp() + "\n" + SettingsHelp());
    load->footer(CommonHelp() + "\nExit codes: see docs/cli.md; 7: the write was not confirmed, yet took.");
    check->footer(CommonHelp() + "\nExit codes: 0 every converter matches, 1 one differs, others as elsewhere.");

    // CLI11 would call an unknown command "A subcommand is required".
    const std::string word = CommandWord(argc, argv);
    if (word == "help") {
        std::vector<std::string> rest;
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) != "help")
                rest.push_back(argv[i]);
        }
        CLI::App* about = &app;
        if (!rest.empty()) {
            try {
                about = app.get_subcommand(rest.front());
            } catch (const CLI::OptionNotFound&) {
                std::cerr << BoundedLine("tarvonctl: help: unknown command " + Quote(rest.front()) + " (see --help)")
                          << std::endl;
                return kExitUsage;
            }
        }
        Out(about->help());
        return OutputError().empty() ? kExitOk : kExitFailed;
    }
    if (!word.empty() && std::find(std::begin(kCommands), std::end(kCommands), word) == std::end(kCommands)) {
        std::string nearest;
        std::size_t best = 3;  // farther than two edits is no suggestion
        for (const char* c : kCommands) {
            const std::size_t d = Distance(word, c);
            if (d < best || (std::string(c).rfind(word, 0) == 0 && d <= best + 4 && nearest.empty())) {
                best = d;
                nearest = c;
            }
        }
        const std::string line = "unknown command " + Quote(word) +
                                 (nearest.empty() ? std::string() : "; did you mean \"" + nearest + "\"?") +
                                 " (see --help)";
        std::cerr << BoundedLine("tarvonctl: " + line) << std::endl;
        if (JsonAsked(argc, argv))
            PrintJsonFailure(kExitUsage, line);
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            const int code = app.exit(e);
            std::cout.flush();
            if (!std::cout) {
                std::cerr << "tarvonctl: cannot write to standard output" << std::endl;
                return kExitFailed;
            }
            return code;
        }
        const std::string line = Printable(ParseErrorText(e.what())) + " (see --help)";
        std::cerr << BoundedLine("tarvonctl: " + line) << std::endl;
        if (JsonAsked(argc, argv))
            PrintJsonFailure(kExitUsage, line);
        return kExitUsage;
    }
    if (!loadFileOpt->count() && !loadDirOpt->count() && load->parsed()) {
        std::cerr << "tarvonctl: load needs a FILE or --dir DIR (see --help)" << std::endl;
        if (common.json)
            PrintJsonFailure(kExitUsage, "load needs a FILE or --dir DIR (see --help)");
        return kExitUsage;
    }

    // These choose no converter: a -d would be ignored without a word.
    for (CLI::App* command : {list, monitor, decode, compose, simulate}) {
        if (!command->parsed() || (common.devices.empty() && !common.all))
            continue;
        const bool shows = command == list || command == monitor;
        const std::string line = command->get_name() + " takes no -d or --all: it " +
                                 (shows ? "shows every converter found" : "opens no converter") + " (see --help)";
        std::cerr << "tarvonctl: " << line << std::endl;
        if (common.json)
            PrintJsonFailure(kExitUsage, line);
        return kExitUsage;
    }

    auto take = [](CLI::Option* opt, const std::string& value, std::optional<std::string>& into) {
        if (opt->count())
            into = value;
    };
    take(oSwitch, simSwitch, sim.switchPosition);
    take(oSettings, simSettings, sim.settings);
    take(oFirmware, simFirmware, sim.firmware);
    take(oUcom, simUcom, sim.ucom);
    take(oSerial, simSerial, sim.serial);
    take(oVendor, simVendor, sim.vendorId);
    take(oProduct, simProduct, sim.productId);
    take(oPort, simPort, sim.port);

    const bool offline = decode->parsed() || compose->parsed();
    UseLightThreads();
    if (!offline)
        BlockStopSignals();
    // What the HID layer refused (a listed socket nobody serves, a bad info
    // packet) is shown with --log or --trace, else only counted; the simulator
    // keeps the layer's default and prints it.
    std::atomic<std::size_t> refused{0};  // the reader threads report too
    if (!simulate->parsed()) {
        const bool show = common.log || common.trace;
        // list must say why a converter it was told about is not listed.
        const bool note = !show && list->parsed();
        tarvo::hid::SetDiagnosticSink([show, note, &refused](std::string_view line) {
            ++refused;
            if (show || note)
                ErrLine(BoundedLine(std::string(note ? "tarvonctl: note: " : "tarvonctl: ") + Printable(line)));
        });
    }

    const std::pair<CLI::App*, std::function<int()>> commands[] = {
        {decode, [&] { return CmdDecode(common, decodeWord); }},
        {compose, [&] { return CmdCompose(common, composeArgs); }},
        {list, [&] { return CmdList(common); }},
        {info, [&] { return CmdInfo(common); }},
        {get, [&] { return CmdGet(common, getNames); }},
        {set, [&] { return CmdSet(common, setArgs, setDry); }},
        {save, [&] { return CmdSave(common, saveFile); }},
        {load, [&] { return CmdLoad(common, loadFile, loadDir, loadDry); }},
        {check, [&] { return CmdCheck(common, checkFile); }},
        {identify, [&] { return CmdIdentify(common, seconds); }},
        {monitor, [&] { return CmdMonitor(common); }},
        {simulate, [&] { return CmdSimulate(sim); }},
    };
    int code = kExitUsage;
    std::string failure;  // the error line, for --json
    try {
        for (const auto& [command, run] : commands) {
            if (command->parsed())
                code = run();
        }
    } catch (const Error& e) {
        std::string line = "tarvonctl: " + std::string(e.what());
        if (e.code() == kExitNotFound && refused > 0 && !common.log && !common.trace)
            line += " (" + std::to_string(refused.load()) + " problem(s) reported on the way; --log shows them)";
        std::cerr << BoundedLine(line) << std::endl;
        code = e.code();
        failure = line.substr(std::string("tarvonctl: ").size());
    } catch (const std::exception& e) {
        std::cerr << BoundedLine("tarvonctl: " + Printable(e.what())) << std::endl;
        code = kExitFailed;
        failure = Printable(e.what());
    }
    if (common.json && !failure.empty() && !monitor->parsed() && !simulate->parsed())
        PrintJsonFailure(code, failure);
    if (!simulate->parsed())
        tarvo::hid::SetDiagnosticSink({});  // it refers to this frame; every device is gone by now
    if (const std::string why = OutputError(); !why.empty()) {
        std::cerr << "tarvonctl: cannot write to standard output: " << why << std::endl;
        code = std::max<int>(code, kExitFailed);
    }
    if (!offline && !simulate->parsed() && !monitor->parsed() && (code == kExitInterrupted || StopSignalPending())) {
        // A failure keeps its own code, so that a wrapper can tell done from failed.
        if (code != kExitOk && code != kExitInterrupted) {
            std::cerr << "tarvonctl: interrupted; the command ended with exit " << code << std::endl;
            return code;
        }
        std::cerr << "tarvonctl: interrupted" << std::endl;
        return kExitInterrupted;
    }
    return code;
}

}  // namespace tarvo::cli
