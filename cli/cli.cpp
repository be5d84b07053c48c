#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "device/versions.h"
#include "hid/diagnostics.h"
#include "hid/text.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>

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

void PrintJson(const Json& doc)
{
    std::cout << doc.dump(2) << std::endl;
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
        item["name"] = Kebab(Utf8(s.label));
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
    if (o.json) {
        PrintJson(WordJson(word));
    } else {
        std::cout << SettingsText(word);
    }
    return kExitOk;
}

int CmdCompose(const CommonOptions& o, const std::vector<std::string>& assignments)
{
    // Unnamed settings take their first row.
    tarvo::settings::Indices rows{};
    for (const auto& [setting, row] : ParseAssignments(assignments))
        rows[setting] = row;
    const uint32_t word = tarvo::settings::Compose(rows);
    if (o.json) {
        PrintJson(WordJson(word));
    } else {
        std::cout << FormatWord(word) << "\n";
    }
    return kExitOk;
}

namespace {

constexpr int kDefaultIdentifySeconds = 10;
constexpr int kMaxIdentifySeconds = 24 * 60 * 60;

}  // namespace

int Run(int argc, char** argv)
{
    CLI::App app{"Configures Tarvo N3 A converters: their settings, presets and identify LED.", "tarvonctl"};
    app.fallthrough();
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every command");

    CommonOptions common;
    std::string device;
    app.add_option("-d,--device", device, "The converter: an index from 'list', a serial number or a path")
        ->type_name("DEVICE");
    app.add_flag("--json", common.json, "Print data as JSON (shapes in docs/cli.md)");
    app.add_flag("--trace", common.trace, "Print every report written and read, in hex with a timestamp, on stderr");
    app.add_flag("--log", common.log, "Print the converter's log on stderr at the end");

    auto* list = app.add_subcommand("list", "List every converter found, virtual ones included");
    auto* info = app.add_subcommand("info", "Show the firmware and uCOM versions and the USB-control state");
    auto* get = app.add_subcommand("get", "Show the eleven settings and the settings word");

    std::vector<std::string> setArgs;
    auto* set = app.add_subcommand("set", "Change settings: NAME=VALUE..., then read them back");
    set->add_option("assignments", setArgs, "e.g. video-input-source=hdmi \"Audio Headroom=18dB\"")
        ->required()
        ->type_name("NAME=VALUE");

    std::string saveFile;
    auto* save = app.add_subcommand("save", "Save the converter's settings as a preset (JSON)");
    save->add_option("file", saveFile, "The preset file to write")->required()->type_name("FILE");

    std::string loadFile;
    auto* load = app.add_subcommand("load", "Write the settings of a preset to the converter");
    load->add_option("file", loadFile, "The preset file to read")->required()->type_name("FILE");

    int seconds = kDefaultIdentifySeconds;
    auto* identify = app.add_subcommand("identify", "Blink the converter's LED for a while, then close it");
    identify->add_option("--seconds", seconds, "How long the LED blinks")
        ->check(CLI::Range(1, kMaxIdentifySeconds))
        ->capture_default_str();

    std::string decodeWord;
    auto* decode = app.add_subcommand("decode", "Show the eleven settings of a settings word (offline)");
    decode->add_option("word", decodeWord, "Decimal or 0x-prefixed hexadecimal")->required()->type_name("WORD");

    std::vector<std::string> composeArgs;
    auto* compose = app.add_subcommand("compose", "Compose a settings word from entries (offline)");
    compose->add_option("assignments", composeArgs, "Unnamed settings take their first entry")
        ->type_name("NAME=VALUE");

    SimulateOptions sim;
    std::string simSwitch, simSettings, simFirmware, simUcom, simSerial, simVendor, simProduct;
    auto* simulate = app.add_subcommand("simulate", "Serve a virtual converter on a socket until interrupted");
    simulate->add_option("--socket", sim.socket, "The socket path to create (owner-only)")->required();
    auto* oSwitch = simulate->add_option("--switch", simSwitch,
                                         "The USB-control byte; its low four bits are rotary switch 1 (9: enabled)");
    auto* oSettings = simulate->add_option("--settings", simSettings, "The settings word");
    auto* oFirmware = simulate->add_option("--firmware", simFirmware, "The firmware register (0x01020300: 1.2.3)");
    auto* oUcom = simulate->add_option("--ucom", simUcom, "The uCOM version number (1002003: 1.2.3)");
    auto* oSerial = simulate->add_option("--serial", simSerial, "The serial number");
    simulate->add_flag("--no-serial", sim.noSerial, "Report no serial number")->excludes(oSerial);
    auto* oVendor = simulate->add_option("--vendor-id", simVendor, "The USB vendor id");
    auto* oProduct = simulate->add_option("--product-id", simProduct, "The USB product id");
    simulate->add_flag("--locked", sim.locked, "Hold write protect: settings writes are ignored");
    simulate->add_option("--fault", sim.faults,
                         "Answer badly: no-answer, late-answer, wrong-seqno, error-flag, short-report or unplug, "
                         "optionally :COMMAND (e.g. no-answer:0x02); repeatable");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::cerr << "tarvonctl: " << e.what() << " (see --help)" << std::endl;
        return kExitUsage;
    }
    if (app.count("--device"))
        common.device = device;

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

    const bool offline = decode->parsed() || compose->parsed();
    if (!offline)
        BlockStopSignals();
    // What the HID layer refused (a listed socket nobody serves, a bad info
    // packet) is shown with --log or --trace, else only counted; the simulator
    // keeps the layer's default and prints it.
    std::atomic<std::size_t> refused{0};  // the reader threads report too
    if (!simulate->parsed()) {
        const bool show = common.log || common.trace;
        tarvo::hid::SetDiagnosticSink([show, &refused](std::string_view line) {
            ++refused;
            if (show)
                std::cerr << "tarvonctl: " << line << std::endl;
        });
    }

    int code;
    try {
        if (decode->parsed())
            code = CmdDecode(common, decodeWord);
        else if (compose->parsed())
            code = CmdCompose(common, composeArgs);
        else if (list->parsed())
            code = CmdList(common);
        else if (info->parsed())
            code = CmdInfo(common);
        else if (get->parsed())
            code = CmdGet(common);
        else if (set->parsed())
            code = CmdSet(common, setArgs);
        else if (save->parsed())
            code = CmdSave(common, saveFile);
        else if (load->parsed())
            code = CmdLoad(common, loadFile);
        else if (identify->parsed())
            code = CmdIdentify(common, seconds);
        else
            code = CmdSimulate(sim);
    } catch (const Error& e) {
        std::cout.flush();
        std::cerr << "tarvonctl: " << e.what();
        if (e.code() == kExitNotFound && refused > 0 && !common.log && !common.trace)
            std::cerr << " (" << refused.load() << " problem(s) reported on the way; --log shows them)";
        std::cerr << std::endl;
        code = e.code();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "tarvonctl: " << e.what() << std::endl;
        code = kExitFailed;
    }
    std::cout.flush();
    if (!simulate->parsed())
        tarvo::hid::SetDiagnosticSink({});  // it refers to this frame; every device is gone by now
    if (!offline && StopSignalPending()) {
        std::cerr << "tarvonctl: interrupted" << std::endl;
        return kExitInterrupted;
    }
    return code;
}

}  // namespace tarvo::cli
