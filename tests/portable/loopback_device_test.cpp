// SPDX-License-Identifier: GPL-3.0-or-later
// The device link against in-process converters: what every platform's build
// must do, Windows (under Wine) included, without sockets or a driver.
#include "device/device_manager.h"
#include "device/protocol.h"
#include "sim/loopback_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

using tarvo::hid::DeviceInfo;
using tarvo::sim::State;
using tarvo::sim::LoopbackTransport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kForeignVendor = 0x845E;  // Wine's own HID devices

DeviceInfo Interface(uint16_t vendor, uint16_t product, std::wstring serial = L"", std::string path = {})
{
    DeviceInfo info;
    info.path = std::move(path);
    info.vendorId = vendor;
    info.productId = product;
    info.serial = std::move(serial);
    info.inputReportLength = 65;
    info.outputReportLength = 65;
    return info;
}

DeviceInfo Converter(std::wstring serial = L"VC0001", std::string path = {})
{
    return Interface(tarvo::device::VendorId, tarvo::device::kProductId, std::move(serial), std::move(path));
}

// The device log without its "[timestamp] " prefix.
std::vector<std::wstring> Messages(const CDevice& device)
{
    std::vector<std::wstring> lines;
    for (const std::wstring& line : device.GetLog()) {
        const std::size_t end = line.find(L"] ");
        lines.push_back(end == std::wstring::npos ? line : line.substr(end + 2));
    }
    return lines;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One converter on a loopback transport, and its CDevice opened.
struct OpenConverter {
    explicit OpenConverter(State state = {}) : transport(std::make_shared<LoopbackTransport>())
    {
        path = transport->Add(Converter(), state);
        CDeviceManager manager({transport});
        manager.Enumerate();
        if (manager.GetCount() != 1)
            throw std::runtime_error("the converter was not listed");
        device = manager.GetDevice(0);
        if (device->Open() != S_OK)
            throw std::runtime_error("open failed");
    }
    State Now() const { return transport->GetState(path); }

    std::shared_ptr<LoopbackTransport> transport;
    std::string path;
    std::shared_ptr<CDevice> device;
};

}  // namespace

TEST(LoopbackDeviceList, ListsTheSupportedModelOnlyInInterfaceOrder)
{
    auto transport = std::make_shared<LoopbackTransport>();
    transport->Add(Interface(kForeignVendor, 0x0001));
    transport->Add(Converter(L"FIRST"));
    transport->Add(Interface(tarvo::device::VendorId, 0xA018, L"OTHER-MODEL"));
    transport->Add(Interface(0x1234, tarvo::device::kProductId, L"OTHER-MAKER"));
    transport->Add(Interface(kForeignVendor, 0x0002));
    transport->Add(Converter(L""));

    CDeviceManager manager({transport});
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 2);
    EXPECT_EQ(manager.GetDevice(0)->GetSerialNumber(), L"FIRST");
    EXPECT_EQ(manager.GetDevice(1)->GetSerialNumber(), L"");
    EXPECT_EQ(manager.GetDevice(0)->GetDisplayName(), L"Tarvo N3 A");
    EXPECT_THROW(manager.GetDevice(2), std::out_of_range);
    EXPECT_THROW(manager.GetDevice(-1), std::out_of_range);
    EXPECT_EQ(manager.GetCount(), 2);
}

TEST(LoopbackDeviceList, PathsAndSerialsKeepCharactersBeyondTheBasicPlane)
{
    // Windows keeps wide strings in UTF-16: U+1D11E takes a surrogate pair there.
    auto transport = std::make_shared<LoopbackTransport>();
    const std::string path = "\\\\?\\hid#vid_1209&pid_a017#\xC3\x9C\xE2\x82\xAC\xF0\x9D\x84\x9E";
    transport->Add(Converter(L"\u00C4\u20AC\U0001D11E", path));

    CDeviceManager manager({transport});
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 1);
    const auto device = manager.GetDevice(0);
    EXPECT_EQ(device->GetDevicePath(), L"\\\\?\\hid#vid_1209&pid_a017#\u00DC\u20AC\U0001D11E");
    EXPECT_EQ(device->GetSerialNumber(), L"\u00C4\u20AC\U0001D11E");
    // The open goes back through UTF-8 to the same interface.
    ASSERT_EQ(device->Open(), S_OK);
    EXPECT_EQ(transport->OpenConnections(path), 1);
    device->Close();
    EXPECT_EQ(transport->OpenConnections(path), 0);
}

TEST(LoopbackCommands, AnswersComeBackThroughTheReaderThread)
{
    State state;
    state.settings = 0x12345678;
    state.firmwareVersion = 0x0A0B0C0D;
    state.ucomVersion = 1002003;
    OpenConverter open(state);
    CDevice& device = *open.device;

    uint32_t value = 0;
    ASSERT_TRUE(device.IICR(tarvo::protocol::kSettingsDevice, tarvo::protocol::kSettingsRegister, value));
    EXPECT_EQ(value, 0x12345678u);
    ASSERT_TRUE(device.IICR(tarvo::protocol::kSettingsDevice, tarvo::protocol::kFirmwareRegister, value));
    EXPECT_EQ(value, 0x0A0B0C0Du);
    uint32_t version = 0;
    ASSERT_TRUE(device.VER(version));
    EXPECT_EQ(version, 1002003u);
    uint32_t first = 0, second = 0;
    ASSERT_TRUE(device.GPIOW(0xCAFEF00D, 0x3));
    ASSERT_TRUE(device.GPIOR(first, second));
    EXPECT_EQ(first, 0xCAFEF00Du);
    EXPECT_EQ(second, 0x3u);

    // Every request is one output report long, report ID 0, seqno counting up.
    const auto requests = open.transport->Requests(open.path);
    ASSERT_GE(requests.size(), 5u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        ASSERT_EQ(requests[i].size(), 65u);
        EXPECT_EQ(requests[i][0], 0);
        EXPECT_EQ(requests[i][tarvo::protocol::kOffSeqno], static_cast<uint8_t>(requests[i - 1][tarvo::protocol::kOffSeqno] + 1));
    }
}

TEST(LoopbackCommands, ASilentConverterTimesOutAndTheNextCommandWorks)
{
    OpenConverter open;
    open.transport->SetSilent(open.path, true);
    uint32_t version = 0xDEADBEEF;
    const auto start = Clock::now();
    EXPECT_FALSE(open.device->VER(version));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(version, 0xDEADBEEFu);
    EXPECT_EQ(Messages(*open.device).back(), L"Error: VER(command timeout)");
    // The command waits out its time-out (300 ms), and not much longer.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));

    open.transport->SetSilent(open.path, false);
    EXPECT_TRUE(open.device->VER(version));
    EXPECT_EQ(version, State{}.ucomVersion);
}

TEST(LoopbackLed, BlinksWhileOpenAndStopsOnClose)
{
    State state;
    state.ledRegister = 0x41;
    OpenConverter open(state);
    EXPECT_EQ(open.Now().ledRegister, 0x41 | tarvo::protocol::kLedBlinkBit);

    open.device->Close();
    EXPECT_EQ(open.Now().ledRegister, 0x41);
    const auto lines = Messages(*open.device);
    EXPECT_TRUE(Contains(lines, L"BlinkLED start"));
    EXPECT_TRUE(Contains(lines, L"BlinkLED stop"));

    // BlinkLED on its own, on a reopened device.
    ASSERT_EQ(open.device->Open(), S_OK);
    EXPECT_TRUE(open.device->BlinkLED(false));
    EXPECT_EQ(open.Now().ledRegister, 0x41);
    EXPECT_TRUE(open.device->BlinkLED(true));
    EXPECT_EQ(open.Now().ledRegister, 0x41 | tarvo::protocol::kLedBlinkBit);
}

TEST(LoopbackOperations, UsbControlFollowsTheLowFourBits)
{
    struct Case {
        uint8_t usbCtrl;
        bool enabled;
    };
    for (const Case& c : {Case{0x09, true}, Case{0xF9, true}, Case{0x08, false}, Case{0x0A, false}, Case{0x90, false}}) {
        State state;
        state.usbCtrl = c.usbCtrl;
        OpenConverter open(state);
        bool enabled = !c.enabled;
        ASSERT_TRUE(open.device->GetUsbCtrlMode(enabled)) << int{c.usbCtrl};
        EXPECT_EQ(enabled, c.enabled) << int{c.usbCtrl};
    }
}

TEST(LoopbackOperations, ReadAndWriteSettingsAroundTheWriteProtect)
{
    State state;
    state.settings = 0x050499A9;
    state.gpioFirst = 0x11;
    state.gpioSecond = 0x1 | 0x40;
    OpenConverter open(state);

    uint32_t word = 0;
    ASSERT_TRUE(open.device->ReadSettings(word));
    EXPECT_EQ(word, 0x050499A9u);

    ASSERT_TRUE(open.device->WriteSettings(0x01020304));
    const State after = open.Now();
    // The model ignores the write unless the protect bit was cleared first.
    EXPECT_EQ(after.settings, 0x01020304u);
    EXPECT_EQ(after.gpioSecond, 0x1u | 0x40u);
    EXPECT_EQ(after.gpioFirst, 0x11u);
    const auto lines = Messages(*open.device);
    EXPECT_TRUE(Contains(lines, L"Read settings: 050499a9"));
    EXPECT_TRUE(Contains(lines, L"Write settings: 01020304"));
}

TEST(LoopbackOperations, WriteSettingsFailsWhenTheConverterFallsSilent)
{
    OpenConverter open;
    open.transport->SetSilent(open.path, true);
    EXPECT_FALSE(open.device->WriteSettings(0x01020304));
    EXPECT_EQ(open.Now().settings, State{}.settings);
}

TEST(LoopbackOpenClose, CloseEndsABlockedReaderAndReleasesTheConnection)
{
    OpenConverter open;
    EXPECT_EQ(open.transport->OpenConnections(open.path), 1);
    // The reader is blocked in Read now; Close must wake it without an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    open.transport->SetSilent(open.path, true);  // the LED stop goes unanswered too
    EXPECT_EQ(open.device->Close(), S_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(open.device->IsOpen());
    EXPECT_EQ(open.transport->OpenConnections(open.path), 0);
    EXPECT_EQ(open.device->Open(), S_OK);
}

TEST(LoopbackOpenClose, AfterAnUnplugCommandsFailAndCloseReturns)
{
    OpenConverter open;
    open.transport->Unplug(open.path);
    uint32_t version = 0;
    EXPECT_FALSE(open.device->VER(version));
    EXPECT_EQ(open.device->Close(), S_OK);
    EXPECT_EQ(open.device->Open(), E_FAIL);
    EXPECT_LT(E_FAIL, 0);
    EXPECT_TRUE(Contains(Messages(*open.device), L"Failed to open " + open.device->GetDevicePath()));
}

TEST(LoopbackLog, LinesCarryTheLocalTime)
{
    const std::time_t before = std::time(nullptr);
    OpenConverter open;
    const std::time_t after = std::time(nullptr);
    const auto log = open.device->GetLog();
    ASSERT_FALSE(log.empty());
    const std::wstring& line = log.back();
    // "[YYYY/MM/DD hh:mm:ss] " and a message; D stands for a digit.
    const std::wstring shape = L"[DDDD/DD/DD DD:DD:DD] ";
    ASSERT_GT(line.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == L'D')
            ASSERT_TRUE(line[i] >= L'0' && line[i] <= L'9') << "position " << i;
        else
            ASSERT_EQ(line[i], shape[i]) << "position " << i;
    }
    auto field = [&](std::size_t at, std::size_t length) { return std::stoi(line.substr(at, length)); };
    std::tm stamp{};
    stamp.tm_year = field(1, 4) - 1900;
    stamp.tm_mon = field(6, 2) - 1;
    stamp.tm_mday = field(9, 2);
    stamp.tm_hour = field(12, 2);
    stamp.tm_min = field(15, 2);
    stamp.tm_sec = field(18, 2);
    stamp.tm_isdst = -1;
    // Read back as local time, the stamp falls within the open.
    const std::time_t when = std::mktime(&stamp);
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
}
