// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows transport against the system's own SetupAPI and HID.DLL. Under
// Wine these list Wine's virtual HID devices (vendor 845E), never a converter.
// device.h comes before <windows.h> on purpose: the two must mix in this order too.
#include "device/device_manager.h"
#include "hid/windows/windows_transport.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <future>
#include <thread>

using tarvo::hid::DeviceInfo;
using tarvo::hid::ReadStatus;
using tarvo::hid::WindowsTransport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kWineVendor = 0x845E;

bool RunningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

TEST(WindowsEnumerate, WalksEveryHidInterfaceWithItsIdentity)
{
    const std::vector<DeviceInfo> devices = WindowsTransport().Enumerate();
    for (const DeviceInfo& d : devices) {
        std::printf("%04X:%04X in %u out %u serial %zu chars %s\n", d.vendorId, d.productId, d.inputReportLength,
                    d.outputReportLength, d.serial.size(), d.path.c_str());
        EXPECT_EQ(d.path.rfind("\\\\?\\", 0), 0u) << d.path;
        EXPECT_LE(d.serial.size(), 20u);
        EXPECT_EQ(d.serial.find(L'\0'), std::wstring::npos);
        EXPECT_GT(d.inputReportLength + d.outputReportLength, 0);
    }
    if (RunningUnderWine()) {
        const auto wine = std::count_if(devices.begin(), devices.end(),
                                        [](const DeviceInfo& d) { return d.vendorId == kWineVendor; });
        EXPECT_GE(wine, 1) << "Wine's virtual HID devices were not listed";
    }
    // A second walk sees the same interfaces: nothing was left open or consumed.
    const std::vector<DeviceInfo> again = WindowsTransport().Enumerate();
    ASSERT_EQ(again.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(again[i].path, devices[i].path);
}

TEST(WindowsEnumerate, TheDeviceListHoldsNoWineDevice)
{
    CDeviceManager manager;  // the platform's transports: SetupAPI alone on Windows
    manager.Enumerate();
    for (int i = 0; i < manager.GetCount(); ++i) {
        EXPECT_EQ(manager.GetDevice(i)->GetVendorId(), tarvo::device::VendorId);
        EXPECT_EQ(manager.GetDevice(i)->GetProductId(), tarvo::device::kProductId);
    }
    if (RunningUnderWine()) {
        EXPECT_EQ(manager.GetCount(), 0);
    }
}

TEST(WindowsOpen, AMissingInterfaceFailsNamingThePathAndTheCause)
{
    const std::string path = "\\\\?\\hid#vid_0000&pid_0000#no-such-interface#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const tarvo::hid::OpenResult result = WindowsTransport().Open(path);
    EXPECT_EQ(result.connection, nullptr);
    EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("error"), std::string::npos) << result.error;
}

// A read pending on an interface that sends nothing must end at once on Cancel:
// closing a handle would not end it on Windows.
TEST(WindowsOpen, CancelEndsAPendingReadAndEveryLaterOne)
{
    WindowsTransport transport;
    std::unique_ptr<tarvo::hid::Connection> connection;
    std::string opened;
    for (const DeviceInfo& d : transport.Enumerate()) {
        tarvo::hid::OpenResult result = transport.Open(d.path);
        if (result.connection) {
            connection = std::move(result.connection);
            opened = d.path;
            break;
        }
    }
    if (!connection)
        GTEST_SKIP() << "no HID interface here can be opened for reading and writing";

    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(128);
        tarvo::hid::ReadResult result;
        // An interface with input of its own may answer first; Cancel still ends the loop.
        do
            result = connection->Read(buffer);
        while (result.status == ReadStatus::Ok);
        return result.status;
    });
    // Long enough for the read to be pending when Cancel comes.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << opened;
    const auto start = Clock::now();
    connection->Cancel();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Cancel left the read pending";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(reader.get(), ReadStatus::Cancelled);

    std::vector<uint8_t> buffer(128);
    EXPECT_EQ(connection->Read(buffer).status, ReadStatus::Cancelled);
}

TEST(WindowsUseLock, TheNameIsTheInstancePathInTheGlobalNamespace)
{
    using tarvo::hid::UseLockName;
    const std::wstring path = L"\\\\?\\hid#vid_1209&pid_a017#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(UseLockName(path), L"Global\\TarvoNCtrl-HID#VID_1209&PID_A017#7&1A2B&0&0000");
    // Windows compares device paths without regard to case: one converter, one name.
    std::wstring upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return towupper(c); });
    EXPECT_EQ(UseLockName(upper), UseLockName(path));
    EXPECT_NE(UseLockName(L"\\\\?\\hid#vid_1209&pid_a017#7&1a2b&0&0001#{4d1e55b2}"), UseLockName(path));
    // No backslash after the namespace, and never longer than an object name may be.
    const auto odd = [](wchar_t last) { return L"\\\\?\\hid#a\\b#" + std::wstring(400, L'x') + last + L"#{guid}"; };
    const std::wstring name = UseLockName(odd(L'x'));
    EXPECT_EQ(name.find(L'\\', 7), std::wstring::npos) << "a backslash after the namespace";
    EXPECT_LT(name.size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_NE(UseLockName(odd(L'y')), name) << "two instances that differ past the cut share a name";
}

TEST(WindowsSerial, StopsAtTheFirstZeroAndNeverPassesTheBuffer)
{
    struct Case {
        const char* name;
        std::vector<wchar_t> buffer;  // as HidD_GetSerialNumberString left it
        std::wstring serial;
    };
    std::vector<wchar_t> full(20, L'S');
    full.push_back(L'X');  // past the 40 bytes the device was given
    std::vector<wchar_t> terminated = {L'A', L'B', L'C', L'\0', L'Z', L'Z'};
    terminated.resize(20, L'Q');
    const Case cases[] = {
        {"empty", std::vector<wchar_t>(20, L'\0'), L""},
        {"terminated", terminated, L"ABC"},
        {"fills the buffer without a zero", full, std::wstring(20, L'S')},
        {"exactly 19 and a zero", [] { std::vector<wchar_t> b(19, L'7'); b.push_back(L'\0'); return b; }(),
         std::wstring(19, L'7')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvo::hid::SerialFromBuffer(c.buffer.data(), 20), c.serial) << c.name;
    EXPECT_EQ(tarvo::hid::SerialFromBuffer(nullptr, 20), L"");
}

TEST(WindowsResults, OpenResultsAreTheSystemsOwn)
{
    // device.h and winerror.h agree, whichever came first.
    EXPECT_TRUE(SUCCEEDED(S_OK));
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_EQ(static_cast<unsigned long>(E_FAIL), 0x80004005ul);
}
