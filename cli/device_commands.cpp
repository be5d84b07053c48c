// SPDX-License-Identifier: GPL-3.0-or-later
// The commands that talk to converters.
#include "cli/cli.h"
#include "cli/run_on_converters.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/preset.h"

#include "device/cause.h"
#include "device/choose.h"
#include "device/converter.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "device/protocol.h"
#include "device/set_flow.h"
#include "hid/hid.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

namespace tarvo::cli {

using tarvo::settings::kSettings;
using tarvo::text::WideToUtf8;

namespace {

// How soon identify notices that its converter went away.
constexpr std::chrono::milliseconds kUnplugPoll{100};

// ------------------------------------------------------------ the converter's data

Json UsbJson(uint8_t raw)
{
    Json u;
    const int position = tarvo::device::UsbCtrlSwitchPosition(raw);
    u["enabled"] = tarvo::device::UsbCtrlEnabled(raw);
    u["switch"] = position;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", raw);
    u["register"] = hex;
    return u;
}

std::string UsbText(uint8_t raw)
{
    const int position = tarvo::device::UsbCtrlSwitchPosition(raw);
    const bool on = tarvo::device::UsbCtrlEnabled(raw);
    return std::string("USB control: ") + (on ? "enabled" : "disabled") + " (rotary switch 1 at " +
           std::to_string(position) + ")";
}

uint8_t ReadUsbByte(CDevice& device)
{
    uint8_t raw = 0;
    if (!device.IICRe(raw))
        throw Error(kExitFailed, "could not read the USB-control state" + tarvo::device::Because(device.LastFailure()));
    return raw;
}

uint32_t ReadWord(CDevice& device, const char* after = "")
{
    uint32_t word = 0;
    if (!device.ReadSettings(word))
        throw Error(kExitFailed, std::string("could not read the settings") + after + tarvo::device::Because(device.LastFailure()));
    return word;
}

std::string EntryOf(std::size_t setting, uint32_t word)
{
    const auto& s = kSettings[setting];
    if (!tarvo::settings::HasEntry(s, word))
        return "(no entry for field " + FormatWord(word & s.mask()) + ")";
    return Utf8(s.items[FindSettingItem(s.items, s.count, word)].text);
}

// set and load: the named changes on the word read, written under write
// protect release and read back; with `dryRun` only shown.
void WriteChanges(Target& t, const Changes& changes, const std::string* file, bool dryRun)
{
    using tarvo::device::SetKind;
    Session session(t);
    const tarvo::device::SetOutcome w = tarvo::device::ApplySettings(session.device(), changes, dryRun);
    const std::string message = tarvo::device::OutcomeMessage(w);
    if (!w.read)
        throw Error(w.kind == SetKind::UsbDisabled ? kExitUsbDisabled : kExitFailed, message);

    const uint32_t current = w.oldWord, next = w.newWord;
    Json changed = Json::array();
    std::string text;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const std::string from = EntryOf(i, current), to = EntryOf(i, next);
        if (from == to)
            continue;
        Json c;
        c["label"] = Utf8(kSettings[i].label);
        c["name"] = kSettings[i].name;
        c["from"] = tarvo::settings::HasEntry(kSettings[i], current) ? Json(from) : Json(nullptr);
        c["to"] = to;
        changed.push_back(c);
        text += Utf8(kSettings[i].label) + ": " + from + " -> " + to + "\n";
    }

    Json& doc = t.outcome.doc;
    doc["device"] = t.DeviceJson();
    if (file)
        doc["file"] = *file;
    doc["old_word"] = FormatWord(current);
    doc["new_word"] = FormatWord(next);
    doc["changed"] = next != current;
    doc["dry_run"] = dryRun;
    doc["changes"] = changed;
    doc["settings"] = SettingsJson(next);
    doc["verified"] = w.kind == SetKind::Written || w.kind == SetKind::Unconfirmed ||
                      (w.kind == SetKind::ProtectNotRestored && w.written);
    doc["confirmed"] = w.confirmed;
    const std::string words = "Settings word: " + FormatWord(current) + " -> " + FormatWord(next) + "\n";

    switch (w.kind) {
    case SetKind::NoChange:
        t.outcome.out = message + "\n";
        return;
    case SetKind::DryRun:
    case SetKind::Written:
        t.outcome.out = text + message + "\n" + words;
        return;
    case SetKind::UsbDisabled:  // a dry run: what would change, and why it cannot
        t.outcome.out = text + "Dry run: nothing written, and nothing can be while USB control is disabled.\n" + words;
        t.outcome.code = kExitUsbDisabled;
        t.outcome.error = message;
        return;
    case SetKind::ProtectNotRestored:
        t.outcome.out = text + (w.written ? "The settings were written and read back, but write protect could not be "
                                            "confirmed set again.\n"
                                          : "Write protect was found released and could not be confirmed set "
                                            "again.\n") +
                        words;
        t.outcome.code = kExitUnconfirmed;
        t.outcome.error = message;
        return;
    case SetKind::Unconfirmed:
        t.outcome.out = text + "The converter did not confirm the write, but it now holds the new settings word.\n" +
                        words;
        t.outcome.code = kExitUnconfirmed;
        t.outcome.error = message;
        return;
    case SetKind::WriteLeftOther:
    case SetKind::ReadBackMismatch:
        throw Error(kExitMismatch, message);
    default:
        throw Error(kExitFailed, message);
    }
}

}  // namespace

// ------------------------------------------------------------ the commands

int CmdList(const CommonOptions& o)
{
    CDeviceManager manager;
    manager.Enumerate();
    Json devices = Json::array();
    std::string text;
    for (int i = 0; i < manager.GetCount(); ++i) {
        const auto device = manager.GetDevice(i);
        Json d;
        d["index"] = i;
        d["name"] = WideToUtf8(device->GetDisplayName());
        d["serial"] = WideToUtf8(device->GetSerialNumber());
        d["port"] = device->GetInfo().port.empty() ? Json(nullptr) : Json(device->GetInfo().port);
        d["path"] = device->GetInfo().path;
        d["vendor_id"] = device->GetVendorId();
        d["product_id"] = device->GetProductId();
        d["input_report_length"] = device->GetInputReportLength();
        d["output_report_length"] = device->GetOutputReportLength();
        devices.push_back(d);
        const std::string serial = WideToUtf8(device->GetSerialNumber());
        const std::string& port = device->GetInfo().port;
        text += std::to_string(i) + ": " + WideToUtf8(device->GetDisplayName()) + "  serial " +
                (serial.empty() ? std::string("(none)") : Printable(serial)) +
                (port.empty() ? std::string() : "  port " + Printable(port)) + "  " +
                Printable(device->GetInfo().path) + "  reports in " +
                std::to_string(device->GetInputReportLength()) + ", out " +
                std::to_string(device->GetOutputReportLength()) + " bytes\n";
        if (o.log)
            std::cerr << LogText(*device) << std::flush;
    }
    if (o.json) {
        Json doc;
        doc["devices"] = devices;
        PrintJson(doc);
    } else {
        Out(text.empty() ? std::string("No converter found.\n") : text);
    }
    return kExitOk;
}

int CmdInfo(const CommonOptions& o)
{
    return RunOnConverters(o, [](Target& t) {
        Session session(t);
        CDevice& device = session.device();
        uint32_t firmware = 0, ucom = 0;
        if (!device.ReadFirmwareVersion(firmware))
            throw Error(kExitFailed, "could not read the firmware version" + tarvo::device::Because(device.LastFailure()));
        if (!device.VER(ucom))
            throw Error(kExitFailed, "could not read the uCOM version" + tarvo::device::Because(device.LastFailure()));
        const uint8_t usb = ReadUsbByte(device);
        Json& doc = t.outcome.doc;
        doc["device"] = t.DeviceJson();
        doc["firmware_line"] = FirmwareLine(firmware, ucom);
        doc["firmware"] = {{"version", FirmwareVersion(firmware)}, {"register", FormatWord(firmware)}};
        doc["ucom"] = {{"version", UcomVersion(ucom)}, {"value", static_cast<int32_t>(ucom)}};
        doc["usb_control"] = UsbJson(usb);
        t.outcome.out = FirmwareLine(firmware, ucom) + "\n" + UsbText(usb) + "\n";
    });
}

int CmdGet(const CommonOptions& o, const std::vector<std::string>& names)
{
    // Named settings only, in list order, each once; refused before anything is sent.
    std::vector<std::size_t> only;
    for (const std::string& name : names)
        only.push_back(FindSetting(name, Match::Prefix));
    std::sort(only.begin(), only.end());
    only.erase(std::unique(only.begin(), only.end()), only.end());
    return RunOnConverters(o, [&only](Target& t) {
        Session session(t);
        const uint8_t usb = ReadUsbByte(session.device());
        const uint32_t word = ReadWord(session.device());
        Json& doc = t.outcome.doc;
        doc["device"] = t.DeviceJson();
        doc["word"] = FormatWord(word);
        doc["value"] = word;
        doc["usb_control"] = UsbJson(usb);
        if (only.empty()) {
            doc["settings"] = SettingsJson(word);
            t.outcome.out = SettingsText(word) + UsbText(usb) + "\n";
            return;
        }
        const Json every = SettingsJson(word);
        Json some = Json::array();
        for (std::size_t i : only) {
            some.push_back(every[i]);
            t.outcome.out += Utf8(kSettings[i].label) + ": " + EntryOf(i, word) + "\n";
        }
        doc["settings"] = some;
    });
}

int CmdSet(const CommonOptions& o, const std::vector<std::string>& assignments, bool dryRun)
{
    const Changes changes = ParseAssignments(assignments);  // refused before anything is sent
    return RunOnConverters(o, [&](Target& t) { WriteChanges(t, changes, nullptr, dryRun); });
}

int CmdLoad(const CommonOptions& o, const std::string& file, const std::string& dir, bool dryRun)
{
    if (dir.empty()) {
        const Changes changes = ReadPreset(file);  // validated whole before anything is sent
        return RunOnConverters(o, [&](Target& t) { WriteChanges(t, changes, &file, dryRun); });
    }
    return RunOnConverters(o, [&](Target& t) {
        // Each converter its own preset, checked before it is opened. Which file
        // it was is said either way: the hot-plug unit's journal shows only this.
        const std::string chosen =
            PresetFor(dir, WideToUtf8(t.device->GetSerialNumber()), t.device->GetInfo().port);
        const Changes changes = ReadPreset(chosen);
        try {
            WriteChanges(t, changes, &chosen, dryRun);
        } catch (const Error& e) {
            throw Error(e.code(), std::string(e.what()) + " (preset " + Quote(chosen) + ")");
        }
        t.outcome.out = "Preset: " + Printable(chosen) + "\n" + t.outcome.out;
    });
}

int CmdCheck(const CommonOptions& o, const std::string& file)
{
    const Changes preset = ReadPreset(file);
    return RunOnConverters(o, [&](Target& t) {
        Session session(t);
        const uint32_t word = ReadWord(session.device());
        const auto rows = tarvo::settings::Decode(word);
        Json differences = Json::array();
        std::string text;
        for (const auto& [setting, row] : preset) {
            const auto& s = kSettings[setting];
            const bool has = tarvo::settings::HasEntry(s, word);
            if (has && rows[setting] == row)
                continue;
            const std::string want = Utf8(s.items[row].text);
            Json d;
            d["label"] = Utf8(s.label);
            d["name"] = s.name;
            d["converter"] = has ? Json(EntryOf(setting, word)) : Json(nullptr);
            d["preset"] = want;
            differences.push_back(d);
            text += Utf8(s.label) + ": " + EntryOf(setting, word) + ", preset " + want + "\n";
        }
        Json& doc = t.outcome.doc;
        doc["device"] = t.DeviceJson();
        doc["file"] = file;
        doc["word"] = FormatWord(word);
        doc["matches"] = differences.empty();
        doc["differences"] = differences;
        if (differences.empty()) {
            t.outcome.out = "Matches the preset.\n";
        } else {
            t.outcome.out = text + "Differs from the preset in " + std::to_string(differences.size()) +
                            (differences.size() == 1 ? " setting.\n" : " settings.\n");
            t.outcome.code = kExitDiffers;
        }
    });
}

int CmdSave(const CommonOptions& o, const std::string& file)
{
    if (file.empty())
        throw Error(kExitUsage, "save needs a file name, or - for standard output");
    return RunOnConverters(o, [&](Target& t) {
        Session session(t);
        const uint32_t word = ReadWord(session.device());
        std::vector<std::string> skipped;
        const std::string text = PresetText(word, &skipped);
        const bool toStdout = file == "-";
        if (toStdout)
            t.outcome.out = text;
        else
            WriteFileAtomically(file, text);
        for (const std::string& label : skipped)
            t.outcome.err += "tarvonctl: note: " + label + " holds a pattern without an entry; left out of the preset\n";
        Json saved = Json::array();
        for (const auto& s : kSettings) {
            if (tarvo::settings::HasEntry(s, word))
                saved.push_back(Utf8(s.label));
        }
        Json& doc = t.outcome.doc;
        if (toStdout) {
            doc = Json::parse(text);  // the preset is the output
            t.outcome.preset = true;
            return;
        }
        doc["device"] = t.DeviceJson();
        doc["file"] = file;
        doc["word"] = FormatWord(word);
        doc["saved"] = saved;
        doc["skipped"] = skipped;
        t.outcome.out = "Saved " + std::to_string(kSettings.size() - skipped.size()) + " settings (" +
                        FormatWord(word) + ") to " + Printable(file) + "\n";
    }, false, Runs::OnOne);
}

int CmdIdentify(const CommonOptions& o, int seconds)
{
    const bool announce = !o.json;
    return RunOnConverters(
        o,
        [seconds, announce](Target& t) {
            bool interrupted = false;
            {
                Session session(t);
                if (announce)
                    ErrLine("tarvonctl: " + t.Label() + " is open, its LED blinking, for " + std::to_string(seconds) +
                            " s (Ctrl-C ends it early)");
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                for (;;) {
                    const auto left = end - std::chrono::steady_clock::now();
                    if (left <= std::chrono::steady_clock::duration::zero())
                        break;
                    if (t.stop.WaitFor(std::min<std::chrono::steady_clock::duration>(left, kUnplugPoll))) {
                        interrupted = true;
                        break;
                    }
                    if (session.device().WentAway())
                        throw Error(kExitFailed, "");
                }
            }  // closes the converter: its LED stops
            Json& doc = t.outcome.doc;
            doc["device"] = t.DeviceJson();
            doc["seconds"] = seconds;
            doc["interrupted"] = interrupted;
            t.outcome.out = interrupted ? "Interrupted; the converter is closed, its LED stopped.\n"
                                        : "The converter is closed, its LED stopped.\n";
        },
        true);
}

int CmdMonitor(const CommonOptions& o)
{
    // Re-enumerated on every announcement and twice a second, for the virtual
    // converters, which nothing announces.
    constexpr std::chrono::milliseconds kPoll{500};
    const auto watch = tarvo::hid::PlatformChangeWatch();
    std::map<std::string, Json> present;  // by path
    bool first = true;
    for (;;) {
        CDeviceManager manager;
        manager.Enumerate();
        std::map<std::string, Json> now;
        for (int i = 0; i < manager.GetCount(); ++i) {
            const auto device = manager.GetDevice(i);
            Json d = DeviceJson(i, *device);
            d["label"] = tarvo::device::ConverterLabel(i, *device);
            now[device->GetInfo().path] = d;
        }
        auto say = [&](const char* event, Json d) {
            const std::string label = d["label"];
            d.erase("label");
            if (o.json) {
                Json line;
                line["format_version"] = kJsonFormatVersion;
                line["event"] = event;
                line["device"] = d;
                Out(JsonText(line, -1) + "\n");
            } else {
                Out(std::string(event) + ": " + label + "\n");
            }
        };
        for (const auto& [path, d] : present) {
            if (!now.count(path))
                say("removed", d);
        }
        for (const auto& [path, d] : now) {
            if (!present.count(path))
                say(first ? "present" : "added", d);
        }
        present = std::move(now);
        first = false;
        if (!OutputError().empty())
            return kExitFailed;  // nobody reads any more (a closed pipe)
        if (WaitForStop(std::chrono::nanoseconds(0)) == StopWait::Stopped)
            return kExitOk;
        watch->Wait(kPoll);
        if (WaitForStop(std::chrono::nanoseconds(0)) == StopWait::Stopped)
            return kExitOk;
    }
}

}  // namespace tarvo::cli
