// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows transport on a real HID stack: run by tests/kernel/guest.sh under
// Wine inside the qemu guest, where Wine's bus driver offers the uhid
// converters through SetupAPI and HID.DLL. The guest names them:
//   TARVO_KERNEL_SERIAL         a converter that answers
//   TARVO_KERNEL_UNPLUG_SERIAL  a converter that is unplugged by the first VER request
#include "tarvo/release.h"
#include "device/protocol.h"
#include "hid/windows/windows_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace p = tarvo::protocol;
using tarvo::hid::DeviceInfo;
using tarvo::hid::ReadStatus;
using tarvo::hid::WindowsTransport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kProductId = TARVO_PRODUCT_ID;
// The firmware model's uCOM version unless `simulate --ucom` says otherwise.
constexpr uint32_t kModelUcomVersion = 1002003;

std::wstring Serial(const char* variable)
{
    const char* value = std::getenv(variable);
    return value ? std::wstring(value, value + std::char_traits<char>::length(value)) : std::wstring();
}

// The converter with this serial as SetupAPI lists it; fails the test when it is not there.
DeviceInfo Find(const char* variable)
{
    const std::wstring serial = Serial(variable);
    EXPECT_FALSE(serial.empty()) << variable << " is not set: tests/kernel/guest.sh runs this test";
    for (const DeviceInfo& d : WindowsTransport().Enumerate())
        if (d.vendorId == TARVO_VENDOR_ID && d.productId == kProductId && d.serial == serial)
            return d;
    ADD_FAILURE() << "no converter with the serial in " << variable << " is listed";
    return {};
}

std::vector<uint8_t> VersionRequest(const DeviceInfo& d, uint8_t seqno)
{
    std::vector<uint8_t> report(d.outputReportLength, 0);
    report[p::kOffCommand] = p::kCmdVersion;
    report[p::kOffSeqno] = seqno;
    return report;
}

struct Opened {
    DeviceInfo info;
    std::unique_ptr<tarvo::hid::Connection> connection;
};

Opened Open(const char* variable)
{
    Opened opened{Find(variable), nullptr};
    if (opened.info.path.empty())
        return opened;
    tarvo::hid::OpenResult result = WindowsTransport().Open(opened.info.path);
    EXPECT_NE(result.connection, nullptr) << result.error;
    opened.connection = std::move(result.connection);
    return opened;
}

// Reads on a thread of its own until a report of `command` or anything but a report arrives.
std::future<ReadStatus> ReadUntil(tarvo::hid::Connection& connection, uint8_t command, std::vector<uint8_t>* answer)
{
    return std::async(std::launch::async, [&connection, command, answer] {
        std::vector<uint8_t> buffer(p::kFrameSize);
        for (;;) {
            const tarvo::hid::ReadResult result = connection.Read(buffer);
            if (result.status != ReadStatus::Ok)
                return result.status;
            if (result.length > p::kOffCommand && buffer[p::kOffCommand] == command) {
                answer->assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.length));
                return result.status;
            }
        }
    });
}

TEST(KernelWindowsHid, ListsTheConverterWithTheDescriptorsLengthsAndItsSerial)
{
    const DeviceInfo d = Find("TARVO_KERNEL_SERIAL");
    EXPECT_EQ(d.inputReportLength, 65);
    EXPECT_EQ(d.outputReportLength, 65);
    EXPECT_EQ(d.path.rfind("\\\\?\\hid#vid_1209&pid_a017", 0), 0u) << d.path;
}

TEST(KernelWindowsHid, AReportWrittenIsAnsweredThroughHidDll)
{
    Opened c = Open("TARVO_KERNEL_SERIAL");
    ASSERT_NE(c.connection, nullptr);
    std::vector<uint8_t> answer;
    auto reader = ReadUntil(*c.connection, p::kCmdVersion, &answer);
    ASSERT_TRUE(c.connection->Write(VersionRequest(c.info, 0x5A)));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "no answer to VER";
    ASSERT_EQ(reader.get(), ReadStatus::Ok);
    // Windows hands the report over with its report-ID byte, 65 bytes in all.
    ASSERT_EQ(answer.size(), 65u);
    EXPECT_EQ(answer[p::kOffReportId], 0);
    EXPECT_EQ(answer[p::kOffSeqno], 0x5A);
    EXPECT_EQ(p::GetU32le(answer, p::kOffVersion), kModelUcomVersion);
}

TEST(KernelWindowsHid, OneProgramAtATimeHoldsTheConverter)
{
    Opened first = Open("TARVO_KERNEL_SERIAL");
    ASSERT_NE(first.connection, nullptr);
    ASSERT_EQ(first.connection->Lock(0ms).status, tarvo::hid::LockStatus::Held);
    Opened second = Open("TARVO_KERNEL_SERIAL");
    ASSERT_NE(second.connection, nullptr);
    EXPECT_EQ(second.connection->Lock(200ms).status, tarvo::hid::LockStatus::InUse);
    // The holder's last handle takes the lock with it.
    first.connection.reset();
    EXPECT_EQ(second.connection->Lock(0ms).status, tarvo::hid::LockStatus::Held);
}

TEST(KernelWindowsHid, CancelEndsAReadBlockedOnTheConverter)
{
    Opened c = Open("TARVO_KERNEL_SERIAL");
    ASSERT_NE(c.connection, nullptr);
    std::vector<uint8_t> answer;
    // Nothing is asked, so the converter sends nothing and the read stays pending.
    auto reader = ReadUntil(*c.connection, 0xFF, &answer);
    ASSERT_EQ(reader.wait_for(500ms), std::future_status::timeout);
    const auto cancelled = Clock::now();
    c.connection->Cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "Cancel left the read pending";
    EXPECT_LT(Clock::now() - cancelled, 1s);
    EXPECT_EQ(reader.get(), ReadStatus::Cancelled);
    std::vector<uint8_t> buffer(p::kFrameSize);
    EXPECT_EQ(c.connection->Read(buffer).status, ReadStatus::Cancelled);
}

TEST(KernelWindowsHid, AnUnplugEndsAReadBlockedOnTheConverter)
{
    Opened c = Open("TARVO_KERNEL_UNPLUG_SERIAL");
    ASSERT_NE(c.connection, nullptr);
    std::vector<uint8_t> answer;
    auto reader = ReadUntil(*c.connection, p::kCmdVersion, &answer);
    ASSERT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    // The converter goes away instead of answering.
    const auto unplugged = Clock::now();
    ASSERT_TRUE(c.connection->Write(VersionRequest(c.info, 0x21)));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the read outlived the converter";
    EXPECT_LT(Clock::now() - unplugged, 1s);
    EXPECT_EQ(reader.get(), ReadStatus::Disconnected);
    EXPECT_FALSE(c.connection->Write(VersionRequest(c.info, 0x22))) << "a write reached a converter that is gone";
}

}  // namespace
