// SPDX-License-Identifier: GPL-3.0-or-later
// The hidraw backend against umockdev: a fake sysfs tree (hid parent with its
// uevent and report_descriptor, hidraw child with a /dev node) and a fake node
// whose far end the test serves with the converter's firmware model.
#include "hid/linux/hidraw_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_manager.h"
#include "device/protocol.h"
#include "sim/virtual_converter.h"

namespace tarvo::hid {
namespace {

namespace p = tarvo::protocol;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// 64 input and 64 output bytes, no report IDs: what the converter declares.
Bytes Vendor64()
{
    return sim::DefaultReportDescriptor();
}

// The same reports, numbered with report ID 5 (32 bytes each way).
Bytes Numbered32()
{
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x75, 0x08, 0x95, 0x20,
            0x09, 0x01, 0x81, 0x02, 0x95, 0x20, 0x09, 0x02, 0x91, 0x02, 0xC0};
}

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// One hid device with one hidraw node, as the kernel lays them out in sysfs.
struct FakeHid {
    std::string hidName;                   // e.g. "0003:1209:A017.0001"
    int minor = 0;                         // hidraw<minor>, /dev/hidraw<minor>
    std::optional<std::string> hidId = "0003:00001209:0000A017";
    std::optional<std::string> uniq = "VC0001";
    std::optional<Bytes> descriptor = Vendor64();

    std::string Node() const { return "/dev/hidraw" + std::to_string(minor); }
};

// Serves the far end of one fake node: each output report read from the
// stream is answered by the firmware model, one input report per answer.
class NodeServer {
public:
    NodeServer(int fd, std::size_t outputLength, std::size_t inputLength, uint8_t reportId, sim::State initial)
        : m_fd(fd), m_outputLength(outputLength), m_inputLength(inputLength), m_reportId(reportId), m_state(initial)
    {
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~NodeServer() { Stop(); }

    void Stop()
    {
        if (!m_thread.joinable())
            return;
        const uint64_t one = 1;
        EXPECT_EQ(::write(m_stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        m_thread.join();
        ::close(m_stop);
    }

    std::vector<Bytes> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    sim::State State() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

    int Fd() const { return m_fd; }

    // What the node sends on its own, before any request: several reports in one write.
    void Send(const Bytes& stream) { ASSERT_EQ(::write(m_fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size())); }

private:
    void Run()
    {
        Bytes request;
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            uint8_t chunk[256];
            const ssize_t n = ::read(m_fd, chunk, std::min(sizeof chunk, m_outputLength - request.size()));
            if (n <= 0) {
                // Until the slave side is open, the master reports a hang-up; wait for it.
                if (n == 0 || errno != EAGAIN)
                    std::this_thread::sleep_for(1ms);
                continue;
            }
            request.insert(request.end(), chunk, chunk + n);
            if (request.size() < m_outputLength)
                continue;
            // The model speaks frames with report ID 0 in byte 0.
            Bytes frame = request;
            frame[0] = 0;
            Bytes answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                answer = sim::Answer(m_state, frame, m_inputLength);
            }
            request.clear();
            if (answer.empty())
                continue;
            answer.resize(m_inputLength);
            // hidraw hands out a numbered report with its ID, an unnumbered one without.
            const std::size_t skip = m_reportId == 0 ? 1 : 0;
            answer[0] = m_reportId;
            ASSERT_EQ(::write(m_fd, answer.data() + skip, answer.size() - skip),
                      static_cast<ssize_t>(answer.size() - skip));
        }
    }

    int m_fd;
    int m_stop = -1;
    std::size_t m_outputLength;
    std::size_t m_inputLength;
    uint8_t m_reportId;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_requests;
    sim::State m_state;
    std::thread m_thread;
};

class Hidraw : public testing::Test {
protected:
    void SetUp() override
    {
        const char* preload = std::getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && std::strstr(preload, "umockdev-preload"))
            << "run this test under umockdev-wrapper";
        m_testbed = umockdev_testbed_new();
    }

    void TearDown() override
    {
        // Servers stop before the nodes they serve go away.
        m_servers.clear();
        if (m_testbed)
            g_object_unref(m_testbed);
    }

    void Add(const FakeHid& hid)
    {
        std::string record = "P: /devices/" + hid.hidName + "\nE: SUBSYSTEM=hid\n";
        if (hid.hidId)
            record += "E: HID_ID=" + *hid.hidId + "\n";
        if (hid.uniq)
            record += "E: HID_UNIQ=" + *hid.uniq + "\n";
        if (hid.descriptor)
            record += "H: report_descriptor=" + Hex(*hid.descriptor) + "\n";
        const std::string name = "hidraw" + std::to_string(hid.minor);
        record += "\nP: /devices/" + hid.hidName + "/hidraw/" + name + "\nN: " + name +
                  "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name + "\nA: dev=245:" + std::to_string(hid.minor) +
                  "\n\n";
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, record.c_str(), &error))
            << (error ? error->message : "");
    }

    // Serves the node's far end; the stream carries bytes untouched.
    NodeServer& Serve(const FakeHid& hid, std::size_t outputLength, std::size_t inputLength, uint8_t reportId,
                      sim::State initial = {})
    {
        const int fd = umockdev_testbed_get_dev_fd(m_testbed, hid.Node().c_str());
        EXPECT_GE(fd, 0);
        termios tio{};
        EXPECT_EQ(::tcgetattr(fd, &tio), 0);
        ::cfmakeraw(&tio);
        EXPECT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
        // Poll can report the master readable (hung up) while no slave is open yet;
        // a blocking read there would outlast the server's stop.
        EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        m_servers.push_back(std::make_unique<NodeServer>(fd, outputLength, inputLength, reportId, initial));
        return *m_servers.back();
    }

    // Pulls the plug: the far end closes. The testbed owns that descriptor and
    // closes it itself later, so /dev/null takes its number in the same step.
    static void Unplug(NodeServer& server)
    {
        server.Stop();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(null, 0);
        ASSERT_EQ(::dup2(null, server.Fd()), server.Fd());
        ::close(null);
    }

    UMockdevTestbed* m_testbed = nullptr;
    std::vector<std::unique_ptr<NodeServer>> m_servers;
    HidrawTransport m_transport;
};

TEST_F(Hidraw, NoConverterListsNothing)
{
    EXPECT_TRUE(m_transport.Enumerate().empty());
    // A hid device without a hidraw node is no interface either.
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        m_testbed, "P: /devices/0003:1209:A017.0001\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001209:0000A017\n", &error));
    EXPECT_TRUE(m_transport.Enumerate().empty());
}

TEST_F(Hidraw, TwoConvertersInUdevOrder)
{
    // Added out of order: udev reports them by sysfs path.
    FakeHid second{"0003:1209:A017.0002", 1};
    second.uniq = "VC0002";
    second.descriptor = Numbered32();
    FakeHid first{"0003:1209:A017.0001", 0};
    Add(second);
    Add(first);

    const auto found = m_transport.Enumerate();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/hidraw0");
    EXPECT_EQ(found[0].serial, L"VC0001");
    EXPECT_EQ(found[0].inputReportLength, 65);
    EXPECT_EQ(found[0].outputReportLength, 65);
    EXPECT_EQ(found[1].path, "/dev/hidraw1");
    EXPECT_EQ(found[1].serial, L"VC0002");
    EXPECT_EQ(found[1].inputReportLength, 33);
    EXPECT_EQ(found[1].outputReportLength, 33);
    for (const auto& info : found) {
        EXPECT_EQ(info.vendorId, 0x1209);
        EXPECT_EQ(info.productId, 0xA017);
    }
}

TEST_F(Hidraw, PortIsTheUsbDevicesSysfsName)
{
    // A converter behind a hub: its USB device is 1-2.3; the HID interface sits below it.
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        m_testbed,
        "P: /devices/pci0000:00/usb1/1-2/1-2.3\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=1209\nA: idProduct=a017\n\n"
        "P: /devices/pci0000:00/usb1/1-2/1-2.3/1-2.3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n",
        &error))
        << (error ? error->message : "");
    Add(FakeHid{"pci0000:00/usb1/1-2/1-2.3/1-2.3:1.0/0003:1209:A017.0001", 0});
    Add(FakeHid{"0003:1209:A017.0002", 1});  // no USB parent (a virtual HID device): no port

    const auto found = m_transport.Enumerate();
    ASSERT_EQ(found.size(), 2u);
    std::map<std::string, std::string> ports;
    for (const auto& info : found)
        ports[info.path] = info.port;
    EXPECT_EQ(ports["/dev/hidraw0"], "1-2.3");
    EXPECT_EQ(ports["/dev/hidraw1"], "");
}

// The transport lists every interface; the device list picks by id, so the ids must be right.
TEST_F(Hidraw, OtherIdsAreListedWithTheirIds)
{
    Add({"0003:046D:C077.0001", 0, "0003:0000046D:0000C077"});
    Add({"0003:1209:A018.0002", 1, "0003:00001209:0000A018"});
    Add({"0005:1209:A017.0003", 2, "0005:00001209:0000a017"});  // Bluetooth, lower-case hex
    const auto found = m_transport.Enumerate();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].vendorId, 0x046D);
    EXPECT_EQ(found[0].productId, 0xC077);
    EXPECT_EQ(found[1].vendorId, 0x1209);
    EXPECT_EQ(found[1].productId, 0xA018);
    EXPECT_EQ(found[2].vendorId, 0x1209);
    EXPECT_EQ(found[2].productId, 0xA017);
}

TEST_F(Hidraw, SerialNumbers)
{
    struct Case {
        std::optional<std::string> uniq;
        std::wstring expected;
    };
    std::string umlauts;  // 25 two-byte characters: cut at 20 characters, not 20 bytes
    for (int i = 0; i < 25; ++i)
        umlauts += "\xC3\xA4";
    const std::vector<Case> all = {
        {std::nullopt, L""},
        {"", L""},  // the kernel's form for a device without one
        {"VC0001", L"VC0001"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", L"ABCDEFGHIJKLMNOPQRST"},
        {"Gr\xC3\xB6\xC3\x9F" "e", L"Gr\u00F6\u00DFe"},
        {umlauts, std::wstring(20, L'\u00E4')},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        FakeHid hid{"0003:1209:A017.000" + std::to_string(i + 1), static_cast<int>(i)};
        hid.uniq = all[i].uniq;
        Add(hid);
    }
    const auto found = m_transport.Enumerate();
    ASSERT_EQ(found.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(found[i].serial, all[i].expected) << "case " << i;
}

TEST_F(Hidraw, InterfacesWithoutIdentityOrDescriptorAreSkipped)
{
    FakeHid noDescriptor{"0003:1209:A017.0001", 0};
    noDescriptor.descriptor.reset();
    FakeHid emptyDescriptor{"0003:1209:A017.0002", 1};
    emptyDescriptor.descriptor = Bytes{};
    FakeHid malformed{"0003:1209:A017.0003", 2};
    malformed.descriptor = Bytes{0x75, 0x08, 0xB4};  // Pop without Push
    FakeHid good{"0003:1209:A017.0004", 3};
    good.uniq = "GOOD";
    FakeHid noId{"0003:1209:A017.0005", 4};
    noId.hidId.reset();
    FakeHid badId{"0003:1209:A017.0006", 5};
    badId.hidId = "0003:1209";
    for (const auto& hid : {noDescriptor, emptyDescriptor, malformed, good, noId, badId})
        Add(hid);

    const auto found = m_transport.Enumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "/dev/hidraw3");
    EXPECT_EQ(found[0].serial, L"GOOD");
}

TEST(HidId, Parsing)
{
    struct Case {
        const char* text;
        std::optional<std::pair<uint16_t, uint16_t>> expected;
    };
    const Case cases[] = {
        {"0003:00001209:0000A017", std::pair<uint16_t, uint16_t>{0x1209, 0xA017}},
        {"0005:0000046d:0000c077", std::pair<uint16_t, uint16_t>{0x046D, 0xC077}},
        {"3:1209:a017", std::pair<uint16_t, uint16_t>{0x1209, 0xA017}},
        {"0003:00011209:0000A017", std::nullopt},  // vendor beyond 16 bits
        {"0003:00001209:000000A017", std::nullopt},  // more than 32 bits of digits
        {"0003:00001209", std::nullopt},
        {"0003:00001209:0000A017:1", std::nullopt},
        {"0003::0000A017", std::nullopt},
        {"0003:00001209:", std::nullopt},
        {"0003:0000120G:0000A017", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = hidraw::ParseHidId(c.text);
        ASSERT_EQ(id.has_value(), c.expected.has_value()) << c.text;
        if (id) {
            EXPECT_EQ(id->vendorId, c.expected->first) << c.text;
            EXPECT_EQ(id->productId, c.expected->second) << c.text;
        }
    }
}

TEST_F(Hidraw, OpenFailureNamesTheNodeAndTheCause)
{
    const auto result = m_transport.Open("/dev/hidraw9");
    EXPECT_FALSE(result.connection);
    EXPECT_EQ(result.error, "cannot open /dev/hidraw9: No such file or directory");
}

Bytes Request(std::size_t length, uint8_t reportId, uint8_t command, uint8_t seqno)
{
    Bytes frame(length, 0);
    frame[p::kOffReportId] = reportId;
    frame[p::kOffCommand] = command;
    frame[p::kOffSeqno] = seqno;
    return frame;
}

Bytes I2cRead(std::size_t length, uint8_t reportId, uint8_t seqno, uint8_t device, uint32_t reg)
{
    Bytes frame = Request(length, reportId, p::kCmdI2cRead, seqno);
    frame[p::kOffI2cFixed1] = 1;
    frame[p::kOffI2cAddress] = device;
    frame[p::kOffI2cFixed2] = 1;
    p::PutU32le(frame, p::kOffI2cRegister, reg);
    frame[p::kOffI2cCount] = 4;
    return frame;
}

struct TrafficCase {
    const char* name;
    Bytes descriptor;
    uint16_t length;  // input and output report length, ID byte included
    uint8_t reportId;
};

void PrintTo(const TrafficCase& c, std::ostream* os)
{
    *os << c.name;
}

class HidrawTraffic : public Hidraw, public testing::WithParamInterface<TrafficCase> {};

// A command goes out as the frame stands and its answer comes back with byte 0
// the report ID, whether the device numbers its reports or not.
TEST_P(HidrawTraffic, CommandRoundTrip)
{
    const auto& c = GetParam();
    FakeHid hid{"0003:1209:A017.0001", 0};
    hid.descriptor = c.descriptor;
    Add(hid);
    sim::State state;
    state.ucomVersion = 4005006;
    state.settings = 0x12345678;
    NodeServer& server = Serve(hid, c.length, c.length, c.reportId, state);

    auto opened = m_transport.Open(hid.Node());
    ASSERT_TRUE(opened.connection) << opened.error;
    auto& link = *opened.connection;

    const Bytes ver = Request(c.length, c.reportId, p::kCmdVersion, 7);
    ASSERT_TRUE(link.Write(ver));
    Bytes buffer(p::kFrameSize, 0xEE);
    auto read = link.Read(buffer);
    ASSERT_EQ(read.status, ReadStatus::Ok);
    EXPECT_EQ(read.length, c.length);
    EXPECT_EQ(buffer[p::kOffReportId], c.reportId);
    EXPECT_EQ(buffer[p::kOffCommand], p::kCmdVersion);
    EXPECT_EQ(buffer[p::kOffSeqno], 7);
    EXPECT_EQ(p::DecodeVersionAnswer(buffer), 4005006u);

    const Bytes iicr = I2cRead(c.length, c.reportId, 8, p::kSettingsDevice, p::kSettingsRegister);
    ASSERT_TRUE(link.Write(iicr));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    read = link.Read(buffer);
    ASSERT_EQ(read.status, ReadStatus::Ok);
    EXPECT_EQ(buffer[p::kOffReportId], c.reportId);
    EXPECT_EQ(buffer[p::kOffCommand], p::kCmdI2cRead);
    EXPECT_EQ(buffer[p::kOffSeqno], 8);
    EXPECT_EQ(p::DecodeI2cAnswer(buffer).data, 0x12345678u);

    // The node received both frames byte for byte, report ID included.
    server.Stop();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ver);
    EXPECT_EQ(requests[1], iicr);
}

// Reports queued back to back come out one per read, even into a short buffer.
TEST_P(HidrawTraffic, OneReportPerRead)
{
    const auto& c = GetParam();
    FakeHid hid{"0003:1209:A017.0001", 0};
    hid.descriptor = c.descriptor;
    Add(hid);
    NodeServer& server = Serve(hid, c.length, c.length, c.reportId);

    // Three reports as the node carries them (no ID byte when unnumbered).
    const std::size_t skip = c.reportId == 0 ? 1 : 0;
    Bytes stream;
    for (uint8_t k = 1; k <= 3; ++k) {
        Bytes report(c.length, k);
        report[0] = c.reportId;
        stream.insert(stream.end(), report.begin() + static_cast<std::ptrdiff_t>(skip), report.end());
    }

    auto opened = m_transport.Open(hid.Node());
    ASSERT_TRUE(opened.connection) << opened.error;
    server.Send(stream);

    Bytes small(10, 0xEE);
    auto read = opened.connection->Read(small);
    ASSERT_EQ(read.status, ReadStatus::Ok);
    EXPECT_EQ(read.length, 10u);
    EXPECT_EQ(small[0], c.reportId);
    EXPECT_EQ(small[9], 1);
    for (uint8_t k = 2; k <= 3; ++k) {
        Bytes buffer(p::kFrameSize, 0xEE);
        read = opened.connection->Read(buffer);
        ASSERT_EQ(read.status, ReadStatus::Ok);
        ASSERT_EQ(read.length, c.length);
        EXPECT_EQ(buffer[0], c.reportId);
        EXPECT_EQ(buffer[1], k);
        EXPECT_EQ(buffer[c.length - 1], k);
        EXPECT_EQ(buffer[c.length], 0xEE);  // nothing past the report
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, HidrawTraffic,
                         testing::Values(TrafficCase{"Unnumbered", Vendor64(), 65, 0},
                                         TrafficCase{"Numbered", Numbered32(), 33, 5}),
                         [](const testing::TestParamInfo<TrafficCase>& param) { return std::string(param.param.name); });

TEST_F(Hidraw, CancelWakesABlockedReadAndEveryLaterOne)
{
    FakeHid hid{"0003:1209:A017.0001", 0};
    Add(hid);
    NodeServer& server = Serve(hid, 65, 65, 0);
    auto opened = m_transport.Open(hid.Node());
    ASSERT_TRUE(opened.connection) << opened.error;
    Connection& link = *opened.connection;

    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&] {
        Bytes buffer(p::kFrameSize);
        started = true;
        return link.Read(buffer).status;
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    // Give the read time to block in poll; nothing will arrive.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    link.Cancel();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "Cancel did not wake the read";
    EXPECT_EQ(reader.get(), ReadStatus::Cancelled);

    // A report waiting on the node does not matter any more.
    server.Send(Bytes(64, 1));
    Bytes buffer(p::kFrameSize);
    EXPECT_EQ(link.Read(buffer).status, ReadStatus::Cancelled);
    EXPECT_EQ(link.Read(buffer).status, ReadStatus::Cancelled);
}

TEST_F(Hidraw, UnplugEndsAReadAsDisconnected)
{
    FakeHid hid{"0003:1209:A017.0001", 0};
    Add(hid);
    NodeServer& server = Serve(hid, 65, 65, 0);
    auto opened = m_transport.Open(hid.Node());
    ASSERT_TRUE(opened.connection) << opened.error;
    Connection& link = *opened.connection;

    auto reader = std::async(std::launch::async, [&] {
        Bytes buffer(p::kFrameSize);
        return link.Read(buffer).status;
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    Unplug(server);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the read did not see the unplug";
    EXPECT_EQ(reader.get(), ReadStatus::Disconnected);
    EXPECT_FALSE(link.Write(Request(65, 0, p::kCmdVersion, 1)));
}

TEST_F(Hidraw, OneProgramAtATimeHoldsTheNode)
{
    FakeHid hid{"0003:1209:A017.0001", 0};
    Add(hid);
    Serve(hid, 65, 65, 0);
    auto first = m_transport.Open(hid.Node());
    ASSERT_TRUE(first.connection) << first.error;
    ASSERT_EQ(first.connection->Lock(0ms).status, LockStatus::Held);

    auto second = m_transport.Open(hid.Node());
    ASSERT_TRUE(second.connection) << second.error;
    const LockResult held = second.connection->Lock(100ms);
    EXPECT_EQ(held.status, LockStatus::InUse);
    EXPECT_EQ(held.holder.rfind("pid " + std::to_string(getpid()) + ", ", 0), 0u) << held.holder;

    first.connection.reset();
    EXPECT_EQ(second.connection->Lock(0ms).status, LockStatus::Held);
}

TEST_F(Hidraw, ReportsQueuedBeforeTheLockAreNotTheNewHoldersToRead)
{
    FakeHid hid{"0003:1209:A017.0001", 0};
    Add(hid);
    NodeServer& server = Serve(hid, 65, 65, 0);
    auto opened = m_transport.Open(hid.Node());
    ASSERT_TRUE(opened.connection) << opened.error;

    // The late answers of the program that held the node before, still queued
    // there when this one takes the lock (unnumbered: no ID byte on the node).
    Bytes before(64, 0x11);
    before.insert(before.end(), 64, 0x22);
    server.Send(before);
    // The node passes written bytes on through a kernel work queue: give it
    // time, so that they are queued before the lock, as they would be.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(opened.connection->Lock(0ms).status, LockStatus::Held);

    server.Send(Bytes(64, 0x33));
    Bytes buffer(p::kFrameSize, 0xEE);
    const auto read = opened.connection->Read(buffer);
    ASSERT_EQ(read.status, ReadStatus::Ok);
    EXPECT_EQ(buffer[1], 0x33) << "read a report queued before the lock";
}

std::string ConverterHidId()
{
    char id[32];
    std::snprintf(id, sizeof id, "0003:%08X:0000A017", unsigned{tarvo::device::VendorId});
    return id;
}

// The whole device link over hidraw: the device list finds the converter among
// other HID devices, and every command runs through the node.
TEST_F(Hidraw, DeviceListRunsEveryCommandThroughTheNode)
{
    ::unsetenv("TARVO_VIRTUAL_DEVICES");
    FakeHid mouse{"0003:046D:C077.0001", 0, "0003:0000046D:0000C077"};
    FakeHid converter{"0003:1209:A017.0002", 1, ConverterHidId(), "VC0042"};
    FakeHid otherModel{"0003:1209:A018.0003", 2, "0003:00001209:0000A018"};
    for (const auto& hid : {mouse, converter, otherModel})
        Add(hid);
    sim::State initial;
    initial.settings = 0x050499A9;
    initial.ucomVersion = 1002003;
    initial.firmwareVersion = 0x01020300;
    NodeServer& server = Serve(converter, 65, 65, 0, initial);

    CDeviceManager manager;
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 1);
    const auto device = manager.GetDevice(0);
    EXPECT_EQ(device->GetDevicePath(), L"/dev/hidraw1");
    EXPECT_EQ(device->GetSerialNumber(), L"VC0042");
    EXPECT_EQ(device->GetInfo().inputReportLength, 65);
    EXPECT_EQ(device->GetInfo().outputReportLength, 65);

    ASSERT_EQ(device->Open(), S_OK);
    EXPECT_TRUE((server.State().ledRegister & p::kLedBlinkBit) != 0);
    uint32_t ucom = 0;
    EXPECT_TRUE(device->VER(ucom));
    EXPECT_EQ(ucom, 1002003u);
    uint32_t firmware = 0;
    EXPECT_TRUE(device->IICR(p::kSettingsDevice, p::kFirmwareRegister, firmware));
    EXPECT_EQ(firmware, 0x01020300u);
    bool enabled = false;
    EXPECT_TRUE(device->GetUsbCtrlMode(enabled));
    EXPECT_TRUE(enabled);
    uint32_t word = 0;
    EXPECT_TRUE(device->ReadSettings(word));
    EXPECT_EQ(word, 0x050499A9u);
    EXPECT_TRUE(device->WriteSettings(0x01020304));
    EXPECT_TRUE(device->ReadSettings(word));
    EXPECT_EQ(word, 0x01020304u);
    uint32_t first = 0, second = 0;
    EXPECT_TRUE(device->GPIOR(first, second));
    EXPECT_EQ(second & p::kWriteProtectBit, p::kWriteProtectBit);  // set back after the write
    EXPECT_EQ(device->Close(), S_OK);

    server.Stop();
    const sim::State after = server.State();
    EXPECT_EQ(after.settings, 0x01020304u);
    EXPECT_EQ(after.ledRegister & p::kLedBlinkBit, 0);
    // Every command code of the protocol went through the node.
    std::vector<bool> seen(256, false);
    for (const auto& request : server.Requests())
        seen[request[p::kOffCommand]] = true;
    for (uint8_t command : {p::kCmdI2cRead, p::kCmdI2cWrite, p::kCmdGpioRead, p::kCmdGpioWrite, p::kCmdSpiRead,
                            p::kCmdSpiWrite, p::kCmdVersion})
        EXPECT_TRUE(seen[command]) << "command " << int{command};
}

// The transport's refusal reaches the device log, naming the node and the cause.
TEST_F(Hidraw, OpenFailureLandsInTheDeviceLog)
{
    ::unsetenv("TARVO_VIRTUAL_DEVICES");
    FakeHid converter{"0003:1209:A017.0001", 0, ConverterHidId()};
    Add(converter);
    CDeviceManager manager;
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 1);
    // The node goes away between enumeration and open.
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    ASSERT_EQ(::unlink((std::string(root) + "/dev/hidraw0").c_str()), 0);
    g_free(root);

    const auto device = manager.GetDevice(0);
    EXPECT_EQ(device->Open(), E_FAIL);
    bool named = false;
    for (const auto& line : device->GetLog())
        named = named || line.find(L"cannot open /dev/hidraw0: No such file or directory") != std::wstring::npos;
    EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tarvo::hid
