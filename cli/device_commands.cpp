// The commands that talk to a converter.
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/preset.h"

#include "device/converter.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "device/protocol.h"
#include "hid/text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

namespace tarvo::cli {

using tarvo::settings::kSettings;
using tarvo::text::WideToUtf8;

namespace {

const std::string kUsbDisabledText = WideToUtf8(tarvo::device::kUsbCtrlDisabledText);
constexpr uint32_t kNoSettingBit = tarvo::device::kUncoveredSettingsBit;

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
    // The reader thread traces too: one line at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void PrintLog(const CDevice& device)
{
    for (const std::wstring& line : device.GetLog())
        std::cerr << WideToUtf8(line) << "\n";
    std::cerr.flush();
}

Json DeviceJson(int index, const CDevice& device)
{
    Json d;
    d["index"] = index;
    d["serial"] = WideToUtf8(device.GetSerialNumber());
    d["path"] = device.GetInfo().path;
    return d;
}

bool AllDigits(const std::string& s)
{
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// One converter from the list, open while the session lives; closed (its LED
// stopped) on every way out, and its log printed then when asked for.
class Session {
public:
    explicit Session(const CommonOptions& options) : m_options(options)
    {
        m_manager.Enumerate();
        const int count = m_manager.GetCount();
        if (count == 0)
            throw Error(kExitNotFound, "no converter found");
        m_index = Select(count);
        m_device = m_manager.GetDevice(m_index);
        if (m_options.trace)
            m_device->SetTraceSink(TraceToStderr);
        if (m_device->Open() < 0) {
            // The destructor does not run for a constructor that throws.
            if (m_options.trace)
                m_device->SetTraceSink({});
            if (m_options.log)
                PrintLog(*m_device);
            throw Error(kExitFailed, "cannot open converter " + std::to_string(m_index) + " (" +
                                         Printable(m_device->GetInfo().path) + ")");
        }
    }

    ~Session()
    {
        if (!m_device)
            return;
        m_device->Close();
        if (m_options.trace)
            m_device->SetTraceSink({});
        if (m_options.log)
            PrintLog(*m_device);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CDevice& device() { return *m_device; }
    Json DeviceJson() const { return cli::DeviceJson(m_index, *m_device); }
    int index() const { return m_index; }

private:
    int Select(int count)
    {
        if (!m_options.device)
            return 0;
        const std::string& want = *m_options.device;
        if (AllDigits(want) && std::stoi(want) < count)
            return std::stoi(want);
        for (int i = 0; i < count; ++i) {
            if (m_manager.GetDevice(i)->GetInfo().path == want)
                return i;
        }
        std::vector<int> bySerial;
        for (int i = 0; i < count; ++i) {
            if (WideToUtf8(m_manager.GetDevice(i)->GetSerialNumber()) == want)
                bySerial.push_back(i);
        }
        if (bySerial.size() == 1)
            return bySerial[0];
        if (bySerial.size() > 1)
            throw Error(kExitUsage, "several converters have the serial number " + Quote(want) +
                                        "; choose one by index or path (see 'tarvonctl list')");
        throw Error(kExitNotFound, "no converter matches " + Quote(want) + " (" + std::to_string(count) +
                                       " found; see 'tarvonctl list')");
    }

    CommonOptions m_options;
    CDeviceManager m_manager;
    int m_index = 0;
    std::shared_ptr<CDevice> m_device;
};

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
        throw Error(kExitFailed, "could not read the USB-control state");
    return raw;
}

uint32_t ReadWord(CDevice& device)
{
    uint32_t word = 0;
    if (!device.ReadSettings(word))
        throw Error(kExitFailed, "could not read the settings");
    return word;
}

std::string EntryOf(std::size_t setting, uint32_t word)
{
    const auto& s = kSettings[setting];
    if (!tarvo::settings::HasEntry(s, word))
        return "(no entry for field " + FormatWord(word & s.mask()) + ")";
    return Utf8(s.items[FindSettingItem(s.items, s.count, word)].text);
}

// set and load: the decode of the current word with the changes, composed,
// written under write protect release and read back.
int WriteChanges(Session& session, const Changes& changes, const CommonOptions& o, const std::string* file)
{
    CDevice& device = session.device();
    bool enabled = false;
    if (!device.GetUsbCtrlMode(enabled))
        throw Error(kExitFailed, "could not read the USB-control state; nothing was written");
    if (!enabled)
        throw Error(kExitUsbDisabled, kUsbDisabledText);
    uint32_t current = 0;
    if (!device.ReadSettings(current))
        throw Error(kExitFailed, "could not read the settings; nothing was written");

    const uint32_t next = tarvo::settings::Compose(ApplyChanges(current, changes));

    // Composing cannot keep what has no entry; say so rather than change it silently.
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        bool named = false;
        for (const auto& [setting, row] : changes)
            named = named || setting == i;
        if (!named && !tarvo::settings::HasEntry(kSettings[i], current))
            std::cerr << "tarvonctl: note: " << Utf8(kSettings[i].label) << " held a pattern without an entry ("
                      << FormatWord(current & kSettings[i].mask()) << "); it becomes " << EntryOf(i, next) << "\n";
    }
    if (current & kNoSettingBit)
        std::cerr << "tarvonctl: note: bit 10, which no setting covers, was set; it becomes 0\n";

    if (!device.WriteSettings(next))
        throw Error(kExitFailed, "Failed to write settings.");
    uint32_t back = 0;
    if (!device.ReadSettings(back))
        throw Error(kExitFailed, "wrote " + FormatWord(next) + " but could not read the settings back");
    if (back != next)
        throw Error(kExitMismatch, "verification failed: wrote " + FormatWord(next) + " but read back " +
                                       FormatWord(back));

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
    if (o.json) {
        Json doc;
        doc["device"] = session.DeviceJson();
        if (file)
            doc["file"] = *file;
        doc["old_word"] = FormatWord(current);
        doc["new_word"] = FormatWord(next);
        doc["verified"] = true;
        doc["changes"] = changed;
        doc["settings"] = SettingsJson(next);
        PrintJson(doc);
    } else {
        std::cout << text << "Succeeded to write settings.\n"
                  << "Settings word: " << FormatWord(current) << " -> " << FormatWord(next) << "\n";
    }
    return kExitOk;
}

}  // namespace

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
        d["path"] = device->GetInfo().path;
        d["vendor_id"] = device->GetVendorId();
        d["product_id"] = device->GetProductId();
        d["input_report_length"] = device->GetInputReportLength();
        d["output_report_length"] = device->GetOutputReportLength();
        devices.push_back(d);
        const std::string serial = WideToUtf8(device->GetSerialNumber());
        text += std::to_string(i) + ": " + WideToUtf8(device->GetDisplayName()) + "  serial " +
                (serial.empty() ? std::string("(none)") : Printable(serial)) + "  " +
                Printable(device->GetInfo().path) +
                "  reports in " + std::to_string(device->GetInputReportLength()) + ", out " +
                std::to_string(device->GetOutputReportLength()) + " bytes\n";
        if (o.log)
            PrintLog(*device);
    }
    if (o.json) {
        Json doc;
        doc["devices"] = devices;
        PrintJson(doc);
    } else {
        std::cout << (text.empty() ? std::string("No converter found.\n") : text);
    }
    return kExitOk;
}

int CmdInfo(const CommonOptions& o)
{
    Session session(o);
    CDevice& device = session.device();
    uint32_t firmware = 0, ucom = 0;
    if (!device.ReadFirmwareVersion(firmware))
        throw Error(kExitFailed, "could not read the firmware version");
    if (!device.VER(ucom))
        throw Error(kExitFailed, "could not read the uCOM version");
    const uint8_t usb = ReadUsbByte(device);
    if (o.json) {
        Json doc;
        doc["device"] = session.DeviceJson();
        doc["firmware_line"] = FirmwareLine(firmware, ucom);
        doc["firmware"] = {{"version", FirmwareVersion(firmware)}, {"register", FormatWord(firmware)}};
        doc["ucom"] = {{"version", UcomVersion(ucom)}, {"value", static_cast<int32_t>(ucom)}};
        doc["usb_control"] = UsbJson(usb);
        PrintJson(doc);
    } else {
        std::cout << FirmwareLine(firmware, ucom) << "\n" << UsbText(usb) << "\n";
    }
    return kExitOk;
}

int CmdGet(const CommonOptions& o)
{
    Session session(o);
    const uint8_t usb = ReadUsbByte(session.device());
    const uint32_t word = ReadWord(session.device());
    if (o.json) {
        Json doc;
        doc["device"] = session.DeviceJson();
        doc["word"] = FormatWord(word);
        doc["value"] = word;
        doc["usb_control"] = UsbJson(usb);
        doc["settings"] = SettingsJson(word);
        PrintJson(doc);
    } else {
        std::cout << SettingsText(word) << UsbText(usb) << "\n";
    }
    return kExitOk;
}

int CmdSet(const CommonOptions& o, const std::vector<std::string>& assignments)
{
    const Changes changes = ParseAssignments(assignments);  // refused before anything is sent
    Session session(o);
    return WriteChanges(session, changes, o, nullptr);
}

int CmdLoad(const CommonOptions& o, const std::string& file)
{
    const Changes changes = ReadPreset(file);  // validated whole before anything is sent
    Session session(o);
    return WriteChanges(session, changes, o, &file);
}

int CmdSave(const CommonOptions& o, const std::string& file)
{
    Session session(o);
    const uint32_t word = ReadWord(session.device());
    std::vector<std::string> skipped;
    const std::string text = PresetText(word, &skipped);
    WriteFileAtomically(file, text);
    for (const std::string& label : skipped)
        std::cerr << "tarvonctl: note: " << label << " holds a pattern without an entry; left out of the preset\n";
    if (o.json) {
        Json saved = Json::array();
        for (const auto& s : kSettings) {
            if (tarvo::settings::HasEntry(s, word))
                saved.push_back(Utf8(s.label));
        }
        Json doc;
        doc["device"] = session.DeviceJson();
        doc["file"] = file;
        doc["word"] = FormatWord(word);
        doc["saved"] = saved;
        doc["skipped"] = skipped;
        PrintJson(doc);
    } else {
        std::cout << "Saved " << (kSettings.size() - skipped.size()) << " settings (" << FormatWord(word)
                  << ") to " << file << "\n";
    }
    return kExitOk;
}

int CmdIdentify(const CommonOptions& o, int seconds)
{
    bool interrupted = false;
    Json doc;
    {
        Session session(o);
        if (!o.json)
            std::cout << "Converter " << session.index() << " is open, its LED blinking, for " << seconds
                      << " s (Ctrl-C ends it early)" << std::endl;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            const StopWait wait = WaitForStop(left);
            if (wait == StopWait::Stopped) {
                interrupted = true;
                break;
            }
            if (wait == StopWait::Failed)
                break;
        }
        doc["device"] = session.DeviceJson();
    }  // closes the converter: its LED stops
    if (o.json) {
        doc["seconds"] = seconds;
        doc["interrupted"] = interrupted;
        PrintJson(doc);
    } else {
        std::cout << (interrupted ? "Interrupted; the converter is closed, its LED stopped."
                                  : "The converter is closed, its LED stopped.")
                  << std::endl;
    }
    return kExitOk;
}

}  // namespace tarvo::cli
