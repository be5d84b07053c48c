// SPDX-License-Identifier: GPL-3.0-or-later
#include "tarvo/release.h"
#include "hid/virtual/virtual_transport.h"

#include "sim/virtual_converter.h"
#include "tests/hid/socket_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvo::hid {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::ReadWithin;

// ---- TARVO_VIRTUAL_DEVICES ----

struct PathListCase {
    std::string list;
    std::vector<std::string> paths;
};

void PrintTo(const PathListCase& c, std::ostream* os)
{
    *os << '"' << c.list << '"';
}

class PathList : public ::testing::TestWithParam<PathListCase> {};

TEST_P(PathList, SplitsOnColonsSkippingEmptyItems)
{
    EXPECT_EQ(VirtualTransport::ParsePathList(GetParam().list), GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathList,
    ::testing::Values(PathListCase{"", {}}, PathListCase{":", {}}, PathListCase{":::", {}},
                      PathListCase{"/a", {"/a"}}, PathListCase{"/b:/a", {"/b", "/a"}},
                      PathListCase{"::/b::/a:", {"/b", "/a"}},
                      PathListCase{"rel/x.sock:/tmp/y z.sock", {"rel/x.sock", "/tmp/y z.sock"}}));

TEST(PathsFromEnvironment, ReadsTheVariableInOrder)
{
    ASSERT_EQ(setenv("TARVO_VIRTUAL_DEVICES", "/tmp/z.sock::/tmp/a.sock", 1), 0);
    EXPECT_EQ(VirtualTransport::PathsFromEnvironment(), (std::vector<std::string>{"/tmp/z.sock", "/tmp/a.sock"}));
    EXPECT_EQ(VirtualTransport::FromEnvironment().Paths(), (std::vector<std::string>{"/tmp/z.sock", "/tmp/a.sock"}));
    ASSERT_EQ(unsetenv("TARVO_VIRTUAL_DEVICES"), 0);
    EXPECT_TRUE(VirtualTransport::PathsFromEnvironment().empty());
    EXPECT_TRUE(VirtualTransport({}).Enumerate().empty());
}

TEST(PlatformTransports, IncludesTheVirtualConvertersOfTheEnvironment)
{
    testing::TempDir dir;
    sim::VirtualConverter converter;
    ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
    ASSERT_EQ(setenv("TARVO_VIRTUAL_DEVICES", dir.File("vc.sock").c_str(), 1), 0);
    bool found = false;
    for (const auto& transport : PlatformTransports())
        for (const auto& device : transport->Enumerate())
            found = found || device.path == dir.File("vc.sock");
    unsetenv("TARVO_VIRTUAL_DEVICES");
    EXPECT_TRUE(found);
}

// ---- Enumeration ----

TEST(Enumerate, ListsConvertersInTheOrderGiven)
{
    testing::TempDir dir;
    std::vector<std::unique_ptr<sim::VirtualConverter>> converters;
    std::vector<std::string> paths;
    for (const char* name : {"c", "a", "b"}) {
        sim::Identity identity;
        identity.serial = std::string("SN-") + name;
        converters.push_back(std::make_unique<sim::VirtualConverter>(identity));
        paths.push_back(dir.File(std::string(name) + ".sock"));
        ASSERT_TRUE(converters.back()->Listen(paths.back()));
    }
    const auto devices = VirtualTransport(paths).Enumerate();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].path, paths[0]);
    EXPECT_EQ(devices[0].serial, L"SN-c");
    EXPECT_EQ(devices[1].serial, L"SN-a");
    EXPECT_EQ(devices[2].serial, L"SN-b");
    // Enumerating again finds the same; the converters are not worn out by it.
    EXPECT_EQ(VirtualTransport(paths).Enumerate().size(), 3u);
}

struct BadInfoCase {
    const char* name;
    std::string info;
    std::string cause;  // part of the diagnostic line
};

void PrintTo(const BadInfoCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadInfo : public ::testing::TestWithParam<BadInfoCase> {};

std::string Info(const std::string& fields)
{
    return "{" + fields + "}";
}

TEST_P(BadInfo, IsLeftOutWithOneDiagnosticAndOthersStillListed)
{
    testing::TempDir dir;
    sim::VirtualConverter before;
    sim::Identity badIdentity;
    badIdentity.rawInfo = GetParam().info;
    sim::VirtualConverter bad(badIdentity);
    sim::VirtualConverter after;
    ASSERT_TRUE(before.Listen(dir.File("1.sock")));
    ASSERT_TRUE(bad.Listen(dir.File("2.sock")));
    ASSERT_TRUE(after.Listen(dir.File("3.sock")));

    testing::CapturedDiagnostics diagnostics;
    const auto devices = VirtualTransport({dir.File("1.sock"), dir.File("2.sock"), dir.File("3.sock")}).Enumerate();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, dir.File("1.sock"));
    EXPECT_EQ(devices[1].path, dir.File("3.sock"));
    const auto lines = diagnostics.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(dir.File("2.sock")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().cause), std::string::npos) << lines[0];

    // Open refuses it the same way.
    const auto opened = VirtualTransport({}).Open(dir.File("2.sock"));
    EXPECT_FALSE(opened.connection);
    EXPECT_NE(opened.error.find(GetParam().cause), std::string::npos) << opened.error;
}

const std::string kDesc = "\"report_descriptor\":\"0600ff0901a10175089540810295409102c0\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInfo,
    ::testing::Values(
        BadInfoCase{"NotJson", "vendor_id=1", "not valid JSON"},
        BadInfoCase{"TruncatedJson", "{\"vendor_id\":1,", "not valid JSON"},
        BadInfoCase{"NotUtf8", "{\"vendor_id\":1,\"product_id\":2,\"serial\":\"\xff\xfe\"," + kDesc + "}",
                    "not valid JSON"},
        BadInfoCase{"Array", "[1,2]", "not a JSON object"},
        BadInfoCase{"NoVendor", Info("\"product_id\":2," + kDesc), "no vendor_id"},
        BadInfoCase{"NoProduct", Info("\"vendor_id\":1," + kDesc), "no product_id"},
        BadInfoCase{"VendorString", Info("\"vendor_id\":\"1\",\"product_id\":2," + kDesc), "vendor_id is not"},
        BadInfoCase{"VendorNegative", Info("\"vendor_id\":-1,\"product_id\":2," + kDesc), "vendor_id is not"},
        BadInfoCase{"VendorTooLarge", Info("\"vendor_id\":65536,\"product_id\":2," + kDesc), "vendor_id is not"},
        BadInfoCase{"ProductFloat", Info("\"vendor_id\":1,\"product_id\":2.5," + kDesc), "product_id is not"},
        BadInfoCase{"SerialNumber", Info("\"vendor_id\":1,\"product_id\":2,\"serial\":7," + kDesc),
                    "serial is not a string"},
        BadInfoCase{"NoDescriptor", Info("\"vendor_id\":1,\"product_id\":2"), "no report_descriptor"},
        BadInfoCase{"DescriptorNotString", Info("\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":[6]"),
                    "not a hex string"},
        BadInfoCase{"DescriptorOddHex", Info("\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":\"060\""),
                    "not a hex string"},
        BadInfoCase{"DescriptorNotHex", Info("\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":\"06zz\""),
                    "not a hex string"},
        // A Report Count item that promises two data bytes and has one.
        BadInfoCase{"DescriptorTruncated", Info("\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":\"0600ff9640\""),
                    "malformed"},
        // Report ID 0 is reserved.
        BadInfoCase{"DescriptorReportIdZero",
                    Info("\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":\"8500750895408102\""), "malformed"},
        BadInfoCase{"Empty", "", "empty info packet"},
        BadInfoCase{"TooLarge", std::string(VirtualTransport::kMaxInfoPacket + 1, ' '), "larger than"}),
    [](const ::testing::TestParamInfo<BadInfoCase>& param) { return std::string(param.param.name); });

TEST(Enumerate, UnreachablePathsAreLeftOutWithADiagnostic)
{
    testing::TempDir dir;
    sim::VirtualConverter converter;
    ASSERT_TRUE(converter.Listen(dir.File("ok.sock")));
    testing::CapturedDiagnostics diagnostics;
    const std::string missing = dir.File("missing.sock");
    const std::string tooLong = "/tmp/" + std::string(150, 'x');
    const auto devices = VirtualTransport({missing, dir.File("ok.sock"), tooLong}).Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    const auto lines = diagnostics.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(missing), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cannot connect"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("too long"), std::string::npos) << lines[1];
}

TEST(Enumerate, ASilentServerIsLeftOutInBoundedTime)
{
    testing::TempDir dir;
    const std::string path = dir.File("silent.sock");
    // Listens but never accepts: the connect succeeds, no info packet ever comes.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    testing::CapturedDiagnostics diagnostics;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(VirtualTransport({path}).Enumerate().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // did not hang
    const auto lines = diagnostics.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no info packet"), std::string::npos) << lines[0];
    close(fd);
}

TEST(Enumerate, SilentServersAreAskedTogetherUnderOneDeadline)
{
    testing::TempDir dir;
    sim::VirtualConverter converter;
    ASSERT_TRUE(converter.Listen(dir.File("ok.sock")));
    // Twenty servers that listen and never accept, then one that answers.
    std::vector<int> listeners;
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir.File("silent" + std::to_string(i) + ".sock");
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        listeners.push_back(fd);
        paths.push_back(path);
    }
    paths.push_back(dir.File("ok.sock"));
    testing::CapturedDiagnostics diagnostics;
    const auto start = std::chrono::steady_clock::now();
    const auto devices = VirtualTransport(paths).Enumerate();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, dir.File("ok.sock"));
    EXPECT_EQ(diagnostics.Lines().size(), 20u);
    // One shared deadline, not one per server (those would add up to 20 s).
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (int fd : listeners)
        close(fd);
}

TEST(PathsFromEnvironment, TakesAtMostTheCap)
{
    std::string list;
    for (std::size_t i = 0; i < VirtualTransport::kMaxPaths + 8; ++i)
        list += "/tmp/vc" + std::to_string(i) + ".sock:";
    ASSERT_EQ(setenv("TARVO_VIRTUAL_DEVICES", list.c_str(), 1), 0);
    testing::CapturedDiagnostics diagnostics;
    const auto paths = VirtualTransport::PathsFromEnvironment();
    unsetenv("TARVO_VIRTUAL_DEVICES");
    ASSERT_EQ(paths.size(), VirtualTransport::kMaxPaths);
    EXPECT_EQ(paths.back(), "/tmp/vc" + std::to_string(VirtualTransport::kMaxPaths - 1) + ".sock");
    ASSERT_EQ(diagnostics.Lines().size(), 1u);
    EXPECT_NE(diagnostics.Lines()[0].find("TARVO_VIRTUAL_DEVICES"), std::string::npos);
}

// A virtual converter served by another user (nobody), in a folder anyone may write.
class ForeignServer {
public:
    explicit ForeignServer(std::string path) : m_path(std::move(path))
    {
        chmod(m_path.substr(0, m_path.rfind('/')).c_str(), 0777);
        const std::string info = R"({"vendor_id":)" + std::to_string(TARVO_VENDOR_ID) +
                                 R"(,"product_id":40983,"serial":"HARVEST","report_descriptor":")" + kDescriptorHex +
                                 R"("})";
        m_pid = fork();
        if (m_pid == 0) {
            // Only system calls from here on: the parent has threads.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0)
                _exit(3);
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                // A refused client may be gone already; that is no reason to stop.
                [[maybe_unused]] const ssize_t n = send(c, info.data(), info.size(), MSG_NOSIGNAL);
                close(c);
            }
        }
        struct stat st{};
        for (int i = 0; i < 500 && lstat(m_path.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);  // from bind to listen
    }
    ~ForeignServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Path() const { return m_path; }

private:
    static constexpr const char* kDescriptorHex =
        "0600ff0901a10115002600ff7508954009018102954009029102c0";
    std::string m_path;
    pid_t m_pid = -1;
};

TEST(PeerCredentials, AnotherUsersSocketIsRefusedUnlessAllowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as another user";
    testing::TempDir dir;
    ForeignServer server(dir.File("foreign.sock"));
    {
        testing::CapturedDiagnostics diagnostics;
        EXPECT_TRUE(VirtualTransport({server.Path()}).Enumerate().empty());
        ASSERT_EQ(diagnostics.Lines().size(), 1u);
        EXPECT_NE(diagnostics.Lines()[0].find("uid 65534"), std::string::npos) << diagnostics.Lines()[0];
        const OpenResult opened = VirtualTransport({server.Path()}).Open(server.Path());
        EXPECT_FALSE(opened.connection);
        EXPECT_NE(opened.error.find("uid 65534"), std::string::npos) << opened.error;
    }
    // Allowed by name, it is listed.
    const auto devices = VirtualTransport({server.Path()}, {server.Path()}).Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, L"HARVEST");
    // Also through the environment.
    ASSERT_EQ(setenv("TARVO_VIRTUAL_DEVICES", server.Path().c_str(), 1), 0);
    ASSERT_EQ(setenv("TARVO_VIRTUAL_OTHER_USERS", server.Path().c_str(), 1), 0);
    const auto fromEnvironment = VirtualTransport::FromEnvironment().Enumerate();
    unsetenv("TARVO_VIRTUAL_DEVICES");
    unsetenv("TARVO_VIRTUAL_OTHER_USERS");
    EXPECT_EQ(fromEnvironment.size(), 1u);
}

struct SerialCase {
    std::string utf8;
    std::wstring wide;
};

void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << '"' << c.utf8 << '"';
}

class Serial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(Serial, IsWideAndAtMostTwentyCharacters)
{
    testing::TempDir dir;
    sim::Identity identity;
    identity.serial = GetParam().utf8;
    sim::VirtualConverter converter(identity);
    ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
    const auto devices = VirtualTransport({dir.File("vc.sock")}).Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Serial,
    ::testing::Values(SerialCase{"", L""}, SerialCase{"ABCDEFGHIJKLMNOPQRST", L"ABCDEFGHIJKLMNOPQRST"},
                      SerialCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", L"ABCDEFGHIJKLMNOPQRST"},
                      // Characters, not bytes, are counted.
                      SerialCase{"\xc3\xa4\xc3\xb6\xc3\xbc\xe2\x82\xac-0123456789-ABCDEFG",
                                 L"\u00e4\u00f6\u00fc\u20ac-0123456789-ABCD"}));

TEST(ParseInfoPacket, ReportLengthsComeFromTheDescriptor)
{
    const std::pair<std::string, std::pair<uint16_t, uint16_t>> table[] = {
        {"0600ff0901a10175089540810295409102c0", {65, 65}},
        // 32-byte input, 16-byte output.
        {"0600ff0901a10175089520810295109102c0", {33, 17}},
        // Report ID 1 with a 63-byte input report; no output report.
        {"0600ff0901a10185017508953f8102c0", {64, 0}},
        {"", {0, 0}},
    };
    for (const auto& [hex, lengths] : table) {
        std::string error;
        const auto device = ParseInfoPacket(
            "/x", "{\"vendor_id\":4617,\"product_id\":40983,\"report_descriptor\":\"" + hex + "\"}", &error);
        ASSERT_TRUE(device) << hex << ": " << error;
        EXPECT_EQ(device->inputReportLength, lengths.first) << hex;
        EXPECT_EQ(device->outputReportLength, lengths.second) << hex;
        EXPECT_EQ(device->vendorId, 4617);
        EXPECT_EQ(device->productId, 40983);
        EXPECT_EQ(device->path, "/x");
    }
}

// ---- An open connection ----

class Opened : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_converter.SetLogSink({});
        ASSERT_TRUE(m_converter.Listen(m_path));
        auto opened = VirtualTransport({}).Open(m_path);
        ASSERT_TRUE(opened.connection) << opened.error;
        m_connection = std::move(opened.connection);
    }

    testing::TempDir m_dir;
    std::string m_path = m_dir.File("vc.sock");
    sim::VirtualConverter m_converter;
    std::unique_ptr<Connection> m_connection;
};

TEST_F(Opened, CancelWakesABlockedReadAndEveryLaterOne)
{
    std::vector<uint8_t> buffer(128);
    std::promise<ReadResult> done;
    std::thread reader([&] { done.set_value(m_connection->Read(buffer)); });
    auto future = done.get_future();
    // Give the reader time to block; nothing will arrive.
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    m_connection->Cancel();
    const bool woke = future.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(woke);  // did not hang
    if (!woke)
        m_converter.Stop();  // let the reader go, so the test can end
    reader.join();
    if (woke) {
        EXPECT_EQ(future.get().status, ReadStatus::Cancelled);
    }
    // A report that arrives afterwards is not read: Cancelled stays.
    sim::Fault unsolicited;
    unsolicited.kind = sim::FaultKind::Unsolicited;
    unsolicited.responseId = 0x0E;
    m_converter.InjectFault(unsolicited);
    // Writes still go out (a closing device may stop its LED); reads stay cancelled.
    EXPECT_TRUE(m_connection->Write(Frame({0, 0x10, 1})));
    ASSERT_TRUE(m_converter.WaitForFrames(1, 5s));
    EXPECT_EQ(m_connection->Read(buffer).status, ReadStatus::Cancelled);
    m_connection->Cancel();  // twice is harmless
    EXPECT_EQ(m_connection->Read(buffer).status, ReadStatus::Cancelled);
}

TEST_F(Opened, ADescriptorThatLiesAboutTheLengthGivesReadErrors)
{
    // The info packet promises 33-byte input reports; the converter sends 65.
    m_converter.Stop();
    sim::Identity liar;
    liar.rawInfo = "{\"vendor_id\":1,\"product_id\":2,\"report_descriptor\":"
                   "\"0600ff0901a10175089520810295409102c0\"}";
    m_converter.SetIdentity(liar);
    ASSERT_TRUE(m_converter.Listen(m_path));
    auto opened = VirtualTransport({}).Open(m_path);
    ASSERT_TRUE(opened.connection) << opened.error;
    testing::CapturedDiagnostics diagnostics;
    ASSERT_TRUE(opened.connection->Write(Frame({0, 0x10, 1})));
    EXPECT_EQ(ReadWithin(*opened.connection, 5s).result.status, ReadStatus::Error);
    const auto lines = diagnostics.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused a report of 65 bytes; the input report length is 33"), std::string::npos)
        << lines[0];
}

TEST_F(Opened, SmallBufferGetsTheReportCut)
{
    ASSERT_TRUE(m_connection->Write(Frame({0, 0x10, 7})));
    auto r = ReadWithin(*m_connection, 5s, 8);
    ASSERT_EQ(r.result.status, ReadStatus::Ok);
    EXPECT_EQ(r.result.length, 8u);
    EXPECT_EQ(r.bytes[2], 7);
}

TEST_F(Opened, WriteRefusesAReportOfTheWrongLength)
{
    testing::CapturedDiagnostics diagnostics;
    EXPECT_FALSE(m_connection->Write(Frame({0, 0x10, 1}, 64)));
    EXPECT_FALSE(m_connection->Write(Frame({0, 0x10, 1}, 128)));
    EXPECT_EQ(diagnostics.Lines().size(), 2u);
    EXPECT_FALSE(m_converter.WaitForFrames(1, 50ms));
}

TEST_F(Opened, ServerGoneGivesDisconnectedAndFailedWrites)
{
    m_converter.Stop();
    std::vector<uint8_t> buffer(128);
    EXPECT_EQ(ReadWithin(*m_connection, 5s).result.status, ReadStatus::Disconnected);
    // No SIGPIPE: the write just fails.
    EXPECT_FALSE(m_connection->Write(Frame({0, 0x10, 1})));
    const auto opened = VirtualTransport({}).Open(m_path);
    EXPECT_FALSE(opened.connection);
    EXPECT_NE(opened.error.find(m_path), std::string::npos) << opened.error;
}

// A converter unplugged with a request it never read: the kernel tells the
// reader "connection reset" rather than the end of the stream. Still an unplug.
TEST(Unplugged, WithARequestUnreadIsADisconnectNotAReadError)
{
    testing::TempDir dir;
    const std::string path = dir.File("reset.sock");
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server([listener] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        const std::string info = "{\"vendor_id\":1,\"product_id\":2," + kDesc + "}";
        if (send(c, info.data(), info.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(info.size())) {
            pollfd request{c, POLLIN, 0};
            poll(&request, 1, 5000);  // the request is there, and stays unread
        }
        close(c);
    });
    auto opened = VirtualTransport({}).Open(path);
    if (opened.connection) {
        testing::CapturedDiagnostics diagnostics;
        EXPECT_TRUE(opened.connection->Write(Frame({0, 0x10, 1})));
        EXPECT_EQ(ReadWithin(*opened.connection, 5s).result.status, ReadStatus::Disconnected);
        EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Lines().front();
    }
    server.join();
    close(listener);
    ASSERT_TRUE(opened.connection) << opened.error;
}

TEST_F(Opened, ReaderAndWriterOnTwoThreads)
{
    constexpr int kRequests = 200;
    std::thread writer([&] {
        for (int i = 0; i < kRequests; ++i)
            EXPECT_TRUE(m_connection->Write(Frame({0, 0x10, static_cast<uint8_t>(i)})));
    });
    std::vector<uint8_t> buffer(128);
    int received = 0;
    for (; received < kRequests; ++received) {
        const auto r = ReadWithin(*m_connection, 5s);
        if (r.result.status != ReadStatus::Ok)
            break;
        EXPECT_EQ(r.bytes[2], static_cast<uint8_t>(received));
    }
    writer.join();
    EXPECT_EQ(received, kRequests);
}

}  // namespace
}  // namespace tarvo::hid
