// SPDX-License-Identifier: GPL-3.0-or-later
// The commands that talk to converters: each chosen converter on a thread of
// its own, its output gathered and printed in order once all have ended.
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/preset.h"

#include "device/converter.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "device/protocol.h"
#include "device/set_flow.h"
#include "hid/hid.h"
#include "hid/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarvo::cli {

using tarvo::settings::kSettings;
using tarvo::text::WideToUtf8;

namespace {

// How soon identify notices that its converter went away.
constexpr std::chrono::milliseconds kUnplugPoll{100};

void TraceToStderr(tarvo::device::TraceDirection direction, std::span<const uint8_t> report)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm tm = LocalTime(t);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms), direction == tarvo::device::TraceDirection::Out ? ">" : "<");
    std::string line = stamp;
    for (uint8_t b : report) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    line += '\n';
    // Reader threads of several converters trace at once: one line at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string LogText(const CDevice& device)
{
    std::string text;
    // The log holds the serial number and path as the device gave them.
    for (const std::wstring& line : device.GetLog())
        text += Printable(WideToUtf8(line)) + "\n";
    return text;
}

Json DeviceJson(int index, const CDevice& device)
{
    Json d;
    d["index"] = index;
    d["serial"] = WideToUtf8(device.GetSerialNumber());
    d["port"] = device.GetInfo().port.empty() ? Json(nullptr) : Json(device.GetInfo().port);
    d["path"] = device.GetInfo().path;
    return d;
}

// "converter 1 (serial VC0002, port 1-2.3)": how a line names one converter.
std::string DeviceLabel(int index, const CDevice& device)
{
    const std::string serial = WideToUtf8(device.GetSerialNumber());
    std::string label = "converter " + std::to_string(index) + " (serial " +
                        (serial.empty() ? std::string("none") : Printable(serial));
    if (!device.GetInfo().port.empty())
        label += ", port " + Printable(device.GetInfo().port);
    return label + ", " + Printable(device.GetInfo().path) + ")";
}

bool AllDigits(const std::string& s)
{
    if (s.empty() || s.size() > 9)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ------------------------------------------------------------ choosing converters

std::string ValidForms()
{
    return "use index:N, serial:S, path:P or port:P (see 'tarvonctl list')";
}

// The converters one -d value names; throws for none, or for a value that could
// mean two different converters.
std::vector<int> Resolve(const CDeviceManager& m, const std::string& want)
{
    const int count = m.GetCount();
    struct Kind {
        const char* prefix;
        std::function<bool(int)> matches;
    };
    auto serialOf = [&](int i) { return WideToUtf8(m.GetDevice(i)->GetSerialNumber()); };
    const Kind kinds[] = {
        {"index:", [&](int i) { return AllDigits(want.substr(want.find(':') + 1)) &&
                                       std::stoi(want.substr(want.find(':') + 1)) == i; }},
        {"serial:", [&](int i) { return serialOf(i) == want.substr(want.find(':') + 1); }},
        {"path:", [&](int i) { return m.GetDevice(i)->GetInfo().path == want.substr(want.find(':') + 1); }},
        {"port:", [&](int i) {
             const std::string& port = m.GetDevice(i)->GetInfo().port;
             return !port.empty() && port == want.substr(want.find(':') + 1);
         }},
    };
    for (const Kind& k : kinds) {
        if (want.rfind(k.prefix, 0) != 0)
            continue;
        std::vector<int> hits;
        for (int i = 0; i < count; ++i) {
            if (k.matches(i))
                hits.push_back(i);
        }
        if (hits.empty())
            throw Error(kExitNotFound, "no converter matches " + Quote(want) + " (" + std::to_string(count) +
                                           " found; see 'tarvonctl list')");
        if (hits.size() > 1)
            throw Error(kExitUsage, "several converters match " + Quote(want) + ": " +
                                        DeviceLabel(hits[0], *m.GetDevice(hits[0])) + " and " +
                                        DeviceLabel(hits[1], *m.GetDevice(hits[1])) +
                                        "; choose one by index:N, path:P or port:P (see 'tarvonctl list')");
        return hits;
    }

    // A bare value: whatever it may mean, it must mean one converter.
    std::map<int, std::string> meanings;  // converter -> how the value names it
    if (AllDigits(want) && std::stoi(want) < count)
        meanings.emplace(std::stoi(want), "index " + want);
    std::vector<int> serials;
    for (int i = 0; i < count; ++i) {
        const auto& info = m.GetDevice(i)->GetInfo();
        if (info.path == want)
            meanings.emplace(i, "path");
        if (!info.port.empty() && info.port == want)
            meanings.emplace(i, "port");
        if (serialOf(i) == want) {
            serials.push_back(i);
            meanings.emplace(i, "serial number");
        }
    }
    if (meanings.empty()) {
        // "seral:VC0001": a mistyped form is a usage error, not a converter that is missing.
        const std::size_t colon = want.find(':');
        if (colon != std::string::npos && colon > 0 &&
            std::all_of(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(colon),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
            throw Error(kExitUsage, "unknown form " + Quote(want.substr(0, colon + 1)) + " in -d " + Quote(want) +
                                        "; " + ValidForms());
        throw Error(kExitNotFound, "no converter matches " + Quote(want) + " (" + std::to_string(count) +
                                       " found; see 'tarvonctl list')");
    }
    if (serials.size() > 1 && meanings.size() == serials.size())
        throw Error(kExitUsage, "several converters have the serial number " + Quote(want) +
                                    "; choose one by index, path or port (see 'tarvonctl list')");
    if (meanings.size() > 1) {
        std::string both;
        for (const auto& [index, how] : meanings)
            both += (both.empty() ? "" : " or ") + DeviceLabel(index, *m.GetDevice(index)) + " by its " + how;
        throw Error(kExitUsage, Quote(want) + " could mean " + both + "; " + ValidForms());
    }
    return {meanings.begin()->first};
}

// --all, -d all or several -d: the command runs on a set of converters, and
// prints as it does for several, however many there are.
bool ManyNamed(const CommonOptions& o)
{
    return o.all || o.devices.size() > 1 || std::find(o.devices.begin(), o.devices.end(), "all") != o.devices.end();
}

std::vector<int> Choose(const CDeviceManager& m, const CommonOptions& o)
{
    const int count = m.GetCount();
    const bool all = o.all || std::find(o.devices.begin(), o.devices.end(), "all") != o.devices.end();
    if (count == 0)
        throw Error(kExitNotFound, "no converter found");
    std::vector<int> chosen;
    if (all) {
        for (int i = 0; i < count; ++i)
            chosen.push_back(i);
        return chosen;
    }
    if (o.devices.empty())
        return {0};
    for (const std::string& want : o.devices) {
        for (int i : Resolve(m, want)) {
            if (std::find(chosen.begin(), chosen.end(), i) == chosen.end())
                chosen.push_back(i);
        }
    }
    return chosen;
}

// ------------------------------------------------------------ running on converters

// What one converter's run printed and how it ended.
struct Outcome {
    int code = kExitOk;
    std::string out;    // for stdout
    std::string err;    // notes and the device log, for stderr
    std::string error;  // the error line, without "tarvonctl: "
    Json doc;           // the --json result
    bool preset = false;  // doc is a preset (save -): printed as it is, for load to read
};

// Set once a stop signal arrives, for the commands that end early on it.
class StopFlag {
public:
    // `direct`: nobody else takes the signals; WaitFor waits for them itself.
    explicit StopFlag(bool direct) : m_direct(direct) {}
    bool IsSet()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_set;
    }
    void Set()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_set = true;
        }
        m_changed.notify_all();
    }
    // True when set within `timeout`.
    bool WaitFor(std::chrono::steady_clock::duration timeout)
    {
        if (m_direct) {
            if (!IsSet() && WaitForStop(timeout) == StopWait::Stopped)
                Set();
            return IsSet();
        }
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [this] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
    const bool m_direct;
};

// One converter of the list, as a command works on it.
struct Target {
    const CommonOptions& options;
    int index;
    std::shared_ptr<CDevice> device;
    Outcome& outcome;
    StopFlag& stop;

    Json DeviceJson() const { return cli::DeviceJson(index, *device); }
    std::string Label() const { return DeviceLabel(index, *device); }
};

// "3", "0.5": seconds as a user typed them.
std::string FormatSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// " (the converter did not answer reading the USB-control state within 300 ms)":
// why the last command failed.
std::string Because(const CDevice& device)
{
    const std::string cause = tarvo::device::CauseText(device.LastFailure());
    return cause.empty() ? std::string() : " (" + Printable(cause) + ")";
}

// The converter open while it lives; closed (its LED stopped) on every way out,
// its log kept for stderr when asked for.
class Session {
public:
    explicit Session(Target& t) : m_target(t)
    {
        CDevice& device = *t.device;
        if (t.options.trace)
            device.SetTraceSink(TraceToStderr);
        // A stop signal ends a long wait at once.
        device.SetLockWait(std::chrono::milliseconds(std::llround(t.options.waitSeconds * 1000)),
                           [&stop = t.stop] { return stop.WaitFor(std::chrono::steady_clock::duration::zero()); });
        const auto start = std::chrono::steady_clock::now();
        if (device.Open() < 0) {
            // The destructor does not run for a constructor that throws.
            Finish();
            const std::string which = "converter " + std::to_string(t.index) + " (" + Printable(device.GetInfo().path) + ")";
            if (device.InUse()) {
                const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
                const std::string held = which + " is in use by another program" +
                                         (device.InUseBy().empty() ? "" : " (" + Printable(device.InUseBy()) + ")");
                if (t.stop.IsSet())
                    throw Error(kExitInterrupted, held + "; interrupted after waiting " +
                                                FormatSeconds(std::round(waited.count() * 10) / 10) + " s");
                throw Error(kExitInUse, held + "; waited " + FormatSeconds(t.options.waitSeconds) +
                                            " s (--wait sets how long)");
            }
            throw Error(kExitFailed, "cannot open " + which + Because(device));
        }
    }
    ~Session()
    {
        m_target.device->Close();
        Finish();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CDevice& device() { return *m_target.device; }

private:
    void Finish()
    {
        if (m_target.options.trace)
            m_target.device->SetTraceSink({});
        if (m_target.options.log)
            m_target.outcome.err += LogText(*m_target.device);
    }
    Target& m_target;
};

using Op = std::function<void(Target&)>;

void RunOne(Target& t, const Op& op)
{
    try {
        op(t);
    } catch (const Error& e) {
        t.outcome.code = e.code();
        t.outcome.error = e.what();
    } catch (const std::exception& e) {
        t.outcome.code = kExitFailed;
        t.outcome.error = e.what();
    }
    // Whatever failed on the way, an unplug is what the user must hear of.
    if (t.device->WentAway() && t.outcome.code != kExitOk && t.outcome.code != kExitDiffers) {
        t.outcome.code = kExitFailed;
        t.outcome.error = "the converter went away (unplugged)" +
                          (t.outcome.error.empty() ? std::string() : ": " + t.outcome.error);
        t.outcome.doc = nullptr;
    }
    if (t.outcome.code != kExitOk && t.outcome.code != kExitDiffers && t.outcome.code != kExitUnconfirmed)
        t.outcome.doc = nullptr;
}

// Runs `op` on each chosen converter at once, prints what each printed in list
// order and returns the worst exit code. `endsOnStop`: the command ends early on
// a stop signal itself, so the signal is no failure.
enum class Runs { OnEach, OnOne };

int RunOnConverters(const CommonOptions& o, const Op& op, bool endsOnStop = false, Runs runs = Runs::OnEach)
{
    const bool everyOne = o.all || std::find(o.devices.begin(), o.devices.end(), "all") != o.devices.end();
    if (runs == Runs::OnOne && everyOne)
        throw Error(kExitUsage, "save writes one converter's settings; choose one converter with -d");
    CDeviceManager manager;
    manager.Enumerate();
    const std::vector<int> chosen = Choose(manager, o);
    if (runs == Runs::OnOne && chosen.size() > 1)
        throw Error(kExitUsage, "save writes one converter's settings; the -d values name " +
                                    std::to_string(chosen.size()) + " converters");
    // Several named: one array, and a single converter stays a single object,
    // whatever the number found.
    const bool many = ManyNamed(o) && runs == Runs::OnEach;

    std::vector<Outcome> outcomes(chosen.size());
    // One converter runs on this thread: no thread to start and hand over to.
    const bool direct = chosen.size() == 1;
    StopFlag stop(direct);
    std::vector<Target> targets;
    // More converters than processors: commands sleep at once instead of spinning.
    const bool crowded = chosen.size() > std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        targets.push_back(Target{o, chosen[i], manager.GetDevice(chosen[i]), outcomes[i], stop});
        if (crowded)
            targets.back().device->SetResponseSpin(std::chrono::microseconds(0));
    }

    bool interrupted = false;
    if (direct) {
        RunOne(targets[0], op);
        interrupted = stop.IsSet();
    } else {
        std::atomic<std::size_t> running{chosen.size()};
        std::vector<std::thread> threads;
        for (Target& t : targets) {
            threads.emplace_back([&t, &op, &running] {
                RunOne(t, op);
                if (--running == 0)
                    WakeStopWait();
            });
        }
        // The signals stay held while converters are open; this thread takes them.
        while (running.load() > 0) {
            if (WaitForStop(std::chrono::seconds(1)) == StopWait::Stopped) {
                interrupted = true;
                stop.Set();
            }
        }
        for (std::thread& th : threads)
            th.join();
    }

    int worst = kExitOk;
    Json all = Json::array();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const Outcome& r = outcomes[i];
        worst = std::max(worst, r.code);
        std::cerr << r.err;
        if (o.json && many) {
            Json item;
            item["device"] = t.DeviceJson();
            item["exit"] = r.code;
            item["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
            item["result"] = r.doc;
            all.push_back(item);
        } else if (o.json) {
            if (r.preset) {
                Out(JsonText(r.doc) + "\n");
            } else if (!r.doc.is_null()) {
                PrintJson(r.doc);
            } else if (r.code != kExitOk) {
                Json failed;
                failed["device"] = t.DeviceJson();
                failed["exit"] = r.code;
                failed["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
                PrintJson(failed);
            }
        } else {
            if (many)
                Out("== " + t.Label() + " ==\n");
            Out(r.out);
        }
        if (!r.error.empty()) {
            // "converter 0 (...) is in use" names its converter already.
            const std::string name = "converter " + std::to_string(t.index);
            const bool named = r.error.compare(0, name.size() + 1, name + " ") == 0;
            std::cerr << BoundedLine("tarvonctl: " + (many && !named ? name + ": " : "") + r.error) << std::endl;
        }
    }
    std::cerr.flush();
    if (o.json && many)
        PrintJson(all);
    // A failure keeps its own code: a wrapper must tell a failed write from an interrupted run.
    if (interrupted && !endsOnStop && worst == kExitOk)
        worst = kExitInterrupted;
    return worst;
}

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
        throw Error(kExitFailed, "could not read the USB-control state" + Because(device));
    return raw;
}

uint32_t ReadWord(CDevice& device, const char* after = "")
{
    uint32_t word = 0;
    if (!device.ReadSettings(word))
        throw Error(kExitFailed, std::string("could not read the settings") + after + Because(device));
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
        c["name"] = Kebab(Utf8(kSettings[i].label));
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
    doc["verified"] = w.kind == SetKind::Written || w.kind == SetKind::Unconfirmed;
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
            throw Error(kExitFailed, "could not read the firmware version" + Because(device));
        if (!device.VER(ucom))
            throw Error(kExitFailed, "could not read the uCOM version" + Because(device));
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
        // Each converter its own preset, checked before it is opened.
        const std::string chosen =
            PresetFor(dir, WideToUtf8(t.device->GetSerialNumber()), t.device->GetInfo().port);
        WriteChanges(t, ReadPreset(chosen), &chosen, dryRun);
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
            d["name"] = Kebab(Utf8(s.label));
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
                    std::cerr << "tarvonctl: " << t.Label() << " is open, its LED blinking, for " << seconds
                              << " s (Ctrl-C ends it early)" << std::endl;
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
            d["label"] = DeviceLabel(i, *device);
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
