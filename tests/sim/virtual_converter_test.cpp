// SPDX-License-Identifier: GPL-3.0-or-later
#include "tarvo/release.h"
#include "sim/virtual_converter.h"

#include "device/protocol.h"
#include "hid/report_descriptor.h"
#include "hid/virtual/virtual_transport.h"
#include "tests/hid/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvo::sim {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::ReadWithin;

// One report-ID byte followed by 64 data bytes. The ID byte is present, as 0, even though the
// reports are not numbered.
constexpr std::size_t kLength = 65;

// A fault of `kind`, with the fields a test names changed by `tweak`.
Fault MakeFault(FaultKind kind, const std::function<void(Fault&)>& tweak = {})
{
    // Fields that tweak leaves alone keep their defaults, and the tests below count on these: a
    // fault matches any command and is used up after one request.
    Fault fault;
    fault.kind = kind;
    if (tweak)
        tweak(fault);
    return fault;
}

// ---- The model alone ----

struct AnswerCase {
    // Also becomes the name of the generated test, so it must be unique and made of letters and
    // digits only.
    const char* name;
    std::vector<uint8_t> request;                 // leading bytes; the rest of the 65 are 0
    std::vector<uint8_t> expected;                // leading bytes of the answer; the rest are 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the object's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, AnswerFrameIsByteExact)
{
    // Most multi-byte values have a different number in each byte, so a swapped byte order or a
    // wrong offset shows up in the comparison.
    State state;
    state.settings = 0x12345678;
    state.firmwareVersion = 0x01020300;
    state.usbCtrl = 0x19;
    state.ucomVersion = 0x000F4A4B;  // 1002059
    state.ledRegister = 0x41;
    state.gpioFirst = 0xA1B2C3D4;
    state.gpioSecond = 0x00000003;
    const auto& c = GetParam();
    std::vector<uint8_t> request = Frame({}, kLength);
    std::copy(c.request.begin(), c.request.end(), request.begin());
    std::vector<uint8_t> expected(kLength, 0);
    std::copy(c.expected.begin(), c.expected.end(), expected.begin());
    // Compares all 65 bytes, so a stray value in a part of the answer that should be 0 fails too.
    EXPECT_EQ(Answer(state, request, kLength), expected);
}

// Error flag set at byte 43 for a register the converter does not have.
std::vector<uint8_t> WithErrorFlag(std::vector<uint8_t> head)
{
    // Byte 43 must exist before it is set. The test itself pads the result from 44 to the full
    // report length.
    head.resize(44, 0);
    head[43] = 1;
    return head;
}

// Answers repeat the command in byte 1 and the sequence number in byte 2, then carry little-endian
// data at an offset that depends on the command: byte 11 for IICR, 5 for SPIR, 4 for GPIOR and 3
// for VER. The settings word 0x12345678 thus appears as 78 56 34 12 from byte 11. In
// IicrRegisterHighBytesCount the 1 in byte 9 alone turns a known register into an unknown one.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, AnswerTable,
    ::testing::Values(
        AnswerCase{"IicrSettings", {0, 0x01, 0x07, 1, 0xA0, 1, 0x20, 0, 0, 0, 4},
                   {0, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}},
        AnswerCase{"IicrFirmware", {0, 0x01, 0x08, 1, 0xA0, 1, 0x10, 0, 0, 0, 4},
                   {0, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x02, 0x01}},
        AnswerCase{"IicreUsbCtrl", {0, 0x01, 0xFF, 1, 0xE0, 1, 0x11, 0, 0, 0, 1},
                   {0, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x19}},
        AnswerCase{"IicrUnknownRegister", {0, 0x01, 0x09, 1, 0xA0, 1, 0x21, 0, 0, 0, 4},
                   WithErrorFlag({0, 0x01, 0x09})},
        AnswerCase{"IicrUnknownDevice", {0, 0x01, 0x0A, 1, 0xB0, 1, 0x20, 0, 0, 0, 4},
                   WithErrorFlag({0, 0x01, 0x0A})},
        AnswerCase{"IicrRegisterHighBytesCount", {0, 0x01, 0x0B, 1, 0xA0, 1, 0x20, 0, 0, 1, 4},
                   WithErrorFlag({0, 0x01, 0x0B})},
        AnswerCase{"Iicw", {0, 0x02, 0x0C, 1, 0xA0, 1, 0x20, 0, 0, 0, 4, 1, 2, 3, 4}, {0, 0x02, 0x0C}},
        AnswerCase{"IicwUnknownRegister", {0, 0x02, 0x0D, 1, 0xA0, 1, 0x10, 0, 0, 0, 4, 1, 2, 3, 4},
                   WithErrorFlag({0, 0x02, 0x0D})},
        AnswerCase{"Spir", {0, 0x0B, 0x0E, 0x00, 0xFA}, {0, 0x0B, 0x0E, 0, 0, 0x41}},
        AnswerCase{"Spiw", {0, 0x0A, 0x0F, 0x00, 0xFA, 0x61}, {0, 0x0A, 0x0F}},
        AnswerCase{"Gpior", {0, 0x06, 0x10, 2}, {0, 0x06, 0x10, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x03, 0, 0, 0}},
        AnswerCase{"Gpiow", {0, 0x05, 0x11, 2, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 0x05, 0x11}},
        AnswerCase{"Ver", {0, 0x10, 0x12}, {0, 0x10, 0x12, 0x4B, 0x4A, 0x0F, 0x00}}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

// An empty vector means that nothing is sent, which differs from an answer with the error flag
// set. An empty request has no command byte to look at and ends the same way.
TEST(Answer, UnknownCommandCodesGetNoAnswer)
{
    State state;
    for (int code : {0x00, 0x03, 0x04, 0x07, 0x0E, 0x11, 0x33, 0x64, 0xFF})
        EXPECT_TRUE(Answer(state, Frame({0, static_cast<uint8_t>(code), 1}), kLength).empty()) << code;
    EXPECT_TRUE(Answer(state, {}, kLength).empty());
}

TEST(Answer, WritesChangeTheState)
{
    State state;
    // Cleared so that the write protection tested further down cannot swallow the settings write.
    state.gpioSecond = 0;
    // Answer changes the state passed to it, and these calls want only that effect. The data bytes
    // 44 33 22 11 are stored lowest first, which gives 0x11223344.
    Answer(state, Frame({0, 0x02, 0, 1, 0xA0, 1, 0x20, 0, 0, 0, 4, 0x44, 0x33, 0x22, 0x11}), kLength);
    EXPECT_EQ(state.settings, 0x11223344u);
    Answer(state, Frame({0, 0x05, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), kLength);
    EXPECT_EQ(state.gpioFirst, 0x04030201u);
    EXPECT_EQ(state.gpioSecond, 0x08070605u);
    Answer(state, Frame({0, 0x0A, 0, 0x00, 0xFA, 0x61}), kLength);
    EXPECT_EQ(state.ledRegister, 0x61);
    // Another SPI chip is not the LED register.
    Answer(state, Frame({0, 0x0A, 0, 0x00, 0xFB, 0x00}), kLength);
    EXPECT_EQ(state.ledRegister, 0x61);
}

TEST(Answer, WriteProtectKeepsTheSettingsWord)
{
    State state;
    state.settings = 0x050499A9;
    // The protected value 0x3 and the writable value 0x2 used later differ in bit 0 alone, so it
    // is that bit which decides whether the same request takes effect.
    state.gpioSecond = 0x3;
    const auto iicw = Frame({0, 0x02, 5, 1, 0xA0, 1, 0x20, 0, 0, 0, 4, 0xEF, 0xBE, 0xAD, 0xDE});
    const auto answer = Answer(state, iicw, kLength);
    // Fatal, because the checks that follow index up to byte 43.
    ASSERT_EQ(answer.size(), kLength);
    EXPECT_EQ(answer[1], 0x02);
    EXPECT_EQ(answer[2], 5);
    EXPECT_EQ(answer[43], 0);  // answered as if written
    EXPECT_EQ(state.settings, 0x050499A9u);
    state.gpioSecond = 0x2;
    Answer(state, iicw, kLength);
    EXPECT_EQ(state.settings, 0xDEADBEEFu);
}

TEST(Answer, ShortReportLengthsNeverOverrun)
{
    State state;
    // The lengths sit around the places where an answer is filled in: nothing at all, the ID byte
    // only, up to the sequence number in byte 2, up to the first data byte 11, and up to the flag
    // in byte 43. Register 0x21 is unknown, so the code that sets the flag runs at every length.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{44}}) {
        const auto answer = Answer(state, Frame({0, 0x01, 3, 1, 0xA0, 1, 0x21}), length);
        EXPECT_EQ(answer.size(), length);
    }
    // A request shorter than its fields reads the missing bytes as 0.
    const auto answer = Answer(state, {0, 0x10}, kLength);
    ASSERT_EQ(answer.size(), kLength);
    EXPECT_EQ(protocol::DecodeVersionAnswer(answer), state.ucomVersion);
}

TEST(DefaultReportDescriptor, GivesSixtyFiveByteReportsWithoutIds)
{
    const auto lengths = hid::ParseReportDescriptor(DefaultReportDescriptor());
    ASSERT_TRUE(lengths);
    // The parsed lengths include the report-ID byte, so 64 data bytes give 65.
    EXPECT_EQ(lengths->input, 65);
    EXPECT_EQ(lengths->output, 65);
    EXPECT_FALSE(lengths->numbered);
}

TEST(VirtualConverterState, LedBlinkingFollowsBit0x20AndUpdateIsSeen)
{
    VirtualConverter converter;
    EXPECT_FALSE(converter.LedBlinking());
    // 0x61 is the default 0x41 with bit 0x20 added, so only the blinking bit changes.
    converter.Update([](State& s) { s.ledRegister = 0x61; });
    EXPECT_TRUE(converter.LedBlinking());
    converter.SetState(State{});
    EXPECT_FALSE(converter.LedBlinking());
    EXPECT_EQ(converter.GetState().settings, State{}.settings);
}

// ---- Serving over real sockets ----

class Served : public ::testing::Test {
protected:
    // The log sink goes in before Listen so that no early line is missed, and the converter must
    // be listening before the transport can open its path. Each test therefore starts with one
    // open connection, which counts towards the connection limit.
    void SetUp() override
    {
        // The converter calls this from its own threads while a test may be reading the log, hence
        // the lock.
        m_converter.SetLogSink([this](std::string_view line) {
            std::lock_guard lock(m_logMutex);
            m_log.emplace_back(line);
        });
        std::string error;
        ASSERT_TRUE(m_converter.Listen(m_path, &error)) << error;
        auto opened = m_transport.Open(m_path);
        ASSERT_TRUE(opened.connection) << opened.error;
        m_connection = std::move(opened.connection);
    }

    // Pads the given bytes with zeros to a full 65-byte report, as the transport accepts whole
    // reports only.
    bool Send(std::initializer_list<uint8_t> head) { return m_connection->Write(Frame(head)); }

    // The limit turns a missing answer into a failed check rather than a test that hangs.
    testing::TimedRead Receive(std::chrono::milliseconds limit = 5s) { return ReadWithin(*m_connection, limit); }

    // Returns a copy made under the lock, so the caller can examine it while the converter goes on
    // logging.
    std::vector<std::string> Log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    // The log outlives the converter, whose threads write to it.
    std::mutex m_logMutex;
    // Guarded by m_logMutex.
    std::vector<std::string> m_log;
    testing::TempDir m_dir;
    // Its initialiser uses m_dir, so it has to be declared after it. Members are destroyed in
    // reverse order, which closes the connection first, then stops the converter, and removes the
    // directory holding the socket last.
    std::string m_path = m_dir.File("vc.sock");
    VirtualConverter m_converter;
    hid::VirtualTransport m_transport{{m_path}};
    std::unique_ptr<hid::Connection> m_connection;
};

TEST_F(Served, AnswersAndRecordsEveryRequest)
{
    ASSERT_TRUE(Send({0, 0x10, 0x21}));
    auto r = Receive();
    ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
    ASSERT_EQ(r.bytes.size(), kLength);
    EXPECT_EQ(r.bytes[1], 0x10);
    EXPECT_EQ(r.bytes[2], 0x21);
    EXPECT_EQ(protocol::DecodeVersionAnswer(r.bytes), State{}.ucomVersion);

    ASSERT_TRUE(Send({0, 0x0A, 0x22, 0x00, 0xFA, 0x61}));
    ASSERT_EQ(Receive().result.status, hid::ReadStatus::Ok);
    EXPECT_TRUE(m_converter.LedBlinking());

    // The count starts again after ClearFrames, which is why the wait for a single frame at the
    // end of this test runs out.
    ASSERT_TRUE(m_converter.WaitForFrames(2, 5s));
    const auto frames = m_converter.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, Frame({0, 0x10, 0x21}));
    EXPECT_EQ(frames[1].bytes, Frame({0, 0x0A, 0x22, 0x00, 0xFA, 0x61}));
    EXPECT_LE(frames[0].when, frames[1].when);
    m_converter.ClearFrames();
    EXPECT_TRUE(m_converter.Frames().empty());
    EXPECT_FALSE(m_converter.WaitForFrames(1, 20ms));
}

TEST_F(Served, ObserverSeesEachRequestAndTheStateAfterIt)
{
    // A promise can be fulfilled once only, so exactly one request may be sent while this observer
    // is set. A second would throw inside the converter's thread.
    std::promise<std::pair<std::vector<uint8_t>, State>> seen;
    m_converter.SetObserver([&seen](const std::vector<uint8_t>& request, const State& after) {
        seen.set_value({request, after});
    });
    ASSERT_TRUE(Send({0, 0x05, 1, 2, 9, 0, 0, 0, 0, 0, 0, 0}));
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [request, after] = future.get();
    EXPECT_EQ(request[1], 0x05);
    EXPECT_EQ(after.gpioFirst, 9u);
    EXPECT_EQ(after.gpioSecond, 0u);
    // The observer holds a reference to the local promise and has to be gone before the test
    // returns.
    m_converter.SetObserver({});
}

TEST_F(Served, UnknownCommandIsLoggedAndNotAnswered)
{
    ASSERT_TRUE(Send({0, 0x33, 1}));
    ASSERT_TRUE(Send({0, 0x06, 2, 2}));
    // Requests on one connection are handled in order, so the answer to the second proves that the
    // first has been dealt with and its log line written. No extra wait is needed before reading
    // the log.
    auto r = Receive();
    ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(r.bytes[1], 0x06);  // the 0x33 request got nothing
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("unknown command code 0x33"), std::string::npos) << log[0];
}

TEST_F(Served, WrongLengthRequestIsRefusedWithALogLine)
{
    // The transport sends only whole reports, so a raw client sends the bad one.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero from the initialisation, so
    // the path stays terminated.
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::vector<uint8_t> buffer(4096);
    // The converter speaks first on a new connection. Unless this packet is taken off the queue,
    // the later recv would return it in place of the answer.
    ASSERT_GT(recv(fd, buffer.data(), buffer.size(), 0), 0);  // info packet
    const auto shortRequest = Frame({0, 0x10, 1}, 10);
    ASSERT_EQ(send(fd, shortRequest.data(), shortRequest.size(), MSG_NOSIGNAL), 10);
    const auto longRequest = Frame({0, 0x10, 2}, 300);
    ASSERT_EQ(send(fd, longRequest.data(), longRequest.size(), MSG_NOSIGNAL), 300);
    const auto good = Frame({0, 0x10, 3});
    // The two refused requests get no answer, so this one acts as a marker: once its answer
    // arrives, both refusals must be in the log.
    ASSERT_EQ(send(fd, good.data(), good.size(), MSG_NOSIGNAL), 65);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns exactly one report even with a
    // larger buffer.
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_EQ(n, 65);
    EXPECT_EQ(buffer[2], 3);  // only the well-sized request was answered
    close(fd);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("refused a request of 10 bytes"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("refused a request of 300 bytes"), std::string::npos) << log[1];
    // Refused requests are recorded as well, so the frames count three although one was answered.
    EXPECT_EQ(m_converter.Frames().size(), 3u);
}

// ---- Faults, observed through the transport ----

TEST_F(Served, NoAnswerSwallowsOnlyTheNextMatchingRequest)
{
    m_converter.InjectFault(MakeFault(FaultKind::NoAnswer, [](Fault& f) { f.command = 0x06; }));
    // A request that does not match the fault's command must neither be affected by it nor use it
    // up.
    ASSERT_TRUE(Send({0, 0x10, 1}));     // VER does not match
    ASSERT_TRUE(Send({0, 0x06, 2, 2}));  // swallowed
    ASSERT_TRUE(Send({0, 0x06, 3, 2}));  // answered
    auto first = Receive();
    auto second = Receive();
    ASSERT_EQ(first.result.status, hid::ReadStatus::Ok);
    ASSERT_EQ(second.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(first.bytes[2], 1);
    EXPECT_EQ(second.bytes[2], 3);
}

TEST_F(Served, CountedAndPermanentFaults)
{
    // Both faults are pending at once. The first has no command set and spoils the next two
    // requests of any kind, while the second applies to 0x01 only and, with a count of -1, stays
    // until ClearFaults.
    m_converter.InjectFault(MakeFault(FaultKind::WrongSeqno, [](Fault& f) { f.count = 2; }));
    m_converter.InjectFault(MakeFault(FaultKind::ErrorFlag, [](Fault& f) {
        f.command = 0x01;
        f.count = -1;
    }));
    std::vector<uint8_t> seqnos;
    for (uint8_t s = 10; s < 13; ++s) {
        ASSERT_TRUE(Send({0, 0x10, s}));
        // Using at() makes a read that returned nothing throw instead of reading past an empty
        // vector.
        seqnos.push_back(Receive().bytes.at(2));
    }
    // The fault flips the top bit of the sequence number: 10 becomes 138, 11 becomes 139, and the
    // third request gets its own 12 back because the count is spent.
    EXPECT_EQ(seqnos, (std::vector<uint8_t>{10 ^ 0x80, 11 ^ 0x80, 12}));
    for (uint8_t s = 0; s < 3; ++s) {
        ASSERT_TRUE(Send({0, 0x01, s, 1, 0xE0, 1, 0x11, 0, 0, 0, 1}));
        auto r = Receive();
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(r.bytes[2], s);
        EXPECT_EQ(r.bytes[43], 1);
        EXPECT_EQ(r.bytes[11], 0x09);  // the data is still there
    }
    m_converter.ClearFaults();
    ASSERT_TRUE(Send({0, 0x01, 7, 1, 0xE0, 1, 0x11, 0, 0, 0, 1}));
    EXPECT_EQ(Receive().bytes.at(43), 0);
}

TEST_F(Served, LateAnswerDoesNotHoldBackOthers)
{
    m_converter.InjectFault(MakeFault(FaultKind::LateAnswer, [](Fault& f) {
        f.command = 0x10;
        f.delay = 300ms;
    }));
    // Taken before sending, so the measured time can only be longer than the real delay and the
    // lower bound at the end holds on a slow machine.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send({0, 0x10, 1}));
    ASSERT_TRUE(Send({0, 0x06, 2, 2}));
    // The GPIO request was sent second but is answered first, which shows that the delay does not
    // block the queue.
    auto first = Receive();
    ASSERT_EQ(first.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(first.bytes[1], 0x06);
    auto late = Receive();
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(late.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(late.bytes[1], 0x10);
    EXPECT_EQ(late.bytes[2], 1);
    EXPECT_GE(elapsed, 300ms);  // it cannot come before it is due
}

TEST_F(Served, UnsolicitedReportsComeBeforeTheAnswer)
{
    for (int responseId : {0x00, 0x33, 0x0E, 0x64, 0x65, 0x66, 0x69}) {
        const auto id = static_cast<uint8_t>(responseId);
        // The id is captured by value because the fault may run this after the loop variable has
        // moved on, and the fault fires once, so each round has to inject its own.
        m_converter.InjectFault(MakeFault(FaultKind::Unsolicited, [id](Fault& f) { f.responseId = id; }));
        ASSERT_TRUE(Send({0, 0x0B, id, 0x00, 0xFA}));
        auto extra = Receive();
        ASSERT_EQ(extra.result.status, hid::ReadStatus::Ok);
        std::vector<uint8_t> expected(kLength, 0);
        expected[1] = id;
        // Unsolicited reports carry 0xEE here, unlike the sequence numbers sent in this loop, so
        // they cannot pass for the real answer.
        expected[2] = 0xEE;
        EXPECT_EQ(extra.bytes, expected) << int(id);
        auto answer = Receive();
        ASSERT_EQ(answer.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(answer.bytes[1], 0x0B);
        EXPECT_EQ(answer.bytes[2], id);
        EXPECT_EQ(answer.bytes[5], 0x41);
    }
}

TEST_F(Served, ShortReportIsRefusedByTheTransportAndTheNextOneIsRead)
{
    // Must exist before the short report is read, because the refusal is written by the transport
    // and not by the converter whose log m_log holds.
    testing::CapturedDiagnostics diagnostics;
    m_converter.InjectFault(MakeFault(FaultKind::ShortReport, [](Fault& f) { f.length = 10; }));
    ASSERT_TRUE(Send({0, 0x10, 1}));
    // An error, unlike a disconnect, leaves the connection usable, which the next request
    // confirms.
    EXPECT_EQ(Receive().result.status, hid::ReadStatus::Error);
    ASSERT_TRUE(Send({0, 0x10, 2}));
    auto next = Receive();
    ASSERT_EQ(next.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(next.bytes[2], 2);
    const auto lines = diagnostics.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused a report of 10 bytes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(m_path), std::string::npos) << lines[0];
}

TEST_F(Served, UnplugClosesTheConnectionButKeepsListening)
{
    // The connection drops when an SPI write arrives, in place of the answer to it.
    m_converter.InjectFault(MakeFault(FaultKind::Unplug, [](Fault& f) { f.command = 0x0A; }));
    ASSERT_TRUE(Send({0, 0x0A, 1, 0x00, 0xFA, 0x61}));
    EXPECT_EQ(Receive().result.status, hid::ReadStatus::Disconnected);
    EXPECT_EQ(Receive().result.status, hid::ReadStatus::Disconnected);  // and stays so
    // The state change of the swallowed request still happened, as on a device
    // that was pulled after acting on it.
    EXPECT_TRUE(m_converter.LedBlinking());
    // A fresh open on the same path succeeds because the fault ends connections but leaves the
    // listening socket and its file in place.
    auto again = m_transport.Open(m_path);
    ASSERT_TRUE(again.connection) << again.error;
    ASSERT_TRUE(again.connection->Write(Frame({0, 0x10, 5})));
    EXPECT_EQ(ReadWithin(*again.connection, 5s).result.status, hid::ReadStatus::Ok);
}

TEST_F(Served, StopIsAnUnplugAndTheConverterCanBePluggedInAgain)
{
    m_converter.Stop();
    EXPECT_EQ(Receive().result.status, hid::ReadStatus::Disconnected);
    EXPECT_FALSE(m_connection->Write(Frame({0, 0x10, 1})));
    // Stop takes the socket file away, so nothing is left at the path for a client to find until
    // Listen is called again on the same object.
    EXPECT_FALSE(std::filesystem::exists(m_path));
    std::string error;
    ASSERT_TRUE(m_converter.Listen(m_path, &error)) << error;
    auto again = m_transport.Open(m_path);
    ASSERT_TRUE(again.connection) << again.error;
    ASSERT_TRUE(again.connection->Write(Frame({0, 0x10, 5})));
    EXPECT_EQ(ReadWithin(*again.connection, 5s).result.status, hid::ReadStatus::Ok);
}

TEST_F(Served, SilentClientsBlockNeitherAcceptNorStop)
{
    // Clients that connect and never read or write.
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        silent.push_back(fd);
    }
    // Enumeration still gets its info packet, and the open connection its answers.
    const auto devices = m_transport.Enumerate();
    // Enumeration lists converters by path, so the three idle clients and the fixture's connection
    // do not add entries.
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_TRUE(Send({0, 0x10, 9}));
    EXPECT_EQ(Receive().result.status, hid::ReadStatus::Ok);
    const auto start = std::chrono::steady_clock::now();
    m_converter.Stop();
    // The limit is generous on purpose: it tells a Stop that waits for clients from one that does
    // not, without depending on machine speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // did not hang
    for (int fd : silent)
        close(fd);
}

TEST(VirtualConverterSocket, InfoPacketShowsTheIdentity)
{
    testing::TempDir dir;
    Identity identity;
    identity.productId = 0xA017;
    identity.serial = "ABC-123";
    VirtualConverter converter(identity);
    // The second converter has no serial, which the transport must report as an empty string
    // rather than drop the device.
    Identity unnamed;
    unnamed.vendorId = 0x0001;
    unnamed.serial.reset();
    VirtualConverter other(unnamed);
    ASSERT_TRUE(converter.Listen(dir.File("a.sock")));
    ASSERT_TRUE(other.Listen(dir.File("b.sock")));
    hid::VirtualTransport transport({dir.File("a.sock"), dir.File("b.sock")});
    const auto devices = transport.Enumerate();
    // Fatal because both entries are indexed below. They come in the order in which the paths were
    // given to the transport.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].vendorId, static_cast<uint16_t>(TARVO_VENDOR_ID));
    EXPECT_EQ(devices[0].productId, 0xA017);
    EXPECT_EQ(devices[0].serial, L"ABC-123");
    EXPECT_EQ(devices[0].inputReportLength, 65);
    EXPECT_EQ(devices[0].outputReportLength, 65);
    EXPECT_EQ(devices[1].vendorId, 0x0001);
    EXPECT_TRUE(devices[1].serial.empty());
}

TEST(VirtualConverterSocket, ReportLengthsFollowTheDescriptor)
{
    testing::TempDir dir;
    // 47-byte input and 20-byte output reports without ids.
    Identity identity;
    identity.reportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 47, 0x81, 0x02,
                                 0x95, 20, 0x91, 0x02, 0xC0};
    VirtualConverter converter(identity);
    converter.SetLogSink({});
    // One more than the data size in both directions, for the report-ID byte: 47 gives 48 and 20
    // gives 21.
    EXPECT_EQ(converter.InputReportLength(), 48u);
    EXPECT_EQ(converter.OutputReportLength(), 21u);
    ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
    // The transport is a temporary that is destroyed at the end of this statement, so the
    // connection has to work without it. Open also accepts a path that was not in the transport's
    // list.
    auto opened = hid::VirtualTransport({}).Open(dir.File("vc.sock"));
    ASSERT_TRUE(opened.connection) << opened.error;
    // The request has to match the output length of 21, while the answer is built to the input
    // length of 48, which still reaches the data at byte 11.
    ASSERT_TRUE(opened.connection->Write(Frame({0, 0x01, 4, 1, 0xE0, 1, 0x11, 0, 0, 0, 1}, 21)));
    auto r = ReadWithin(*opened.connection, 5s);
    ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(r.bytes.size(), 48u);
    EXPECT_EQ(r.bytes[11], 0x09);
    EXPECT_FALSE(opened.connection->Write(Frame({0, 0x10, 5}, 65)));  // not this device's length
}

TEST(VirtualConverterSocket, TinyReportsNeverOverrun)
{
    testing::TempDir dir;
    // One-byte input and output reports: two bytes with the report-ID byte.
    Identity identity;
    identity.reportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 1, 0x81, 0x02,
                                 0x95, 1, 0x91, 0x02, 0xC0};
    VirtualConverter converter(identity);
    converter.SetLogSink({});
    // Each request uses up one fault, in the order they were injected: the first meets WrongSeqno,
    // the second Unsolicited and the third ErrorFlag. Bytes 2 and 43, which the first and last
    // would change, lie outside a two-byte report, so those answers come out unaltered.
    converter.InjectFault(MakeFault(FaultKind::WrongSeqno));
    converter.InjectFault(MakeFault(FaultKind::Unsolicited, [](Fault& f) { f.responseId = 0x0E; }));
    converter.InjectFault(MakeFault(FaultKind::ErrorFlag));
    ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
    auto opened = hid::VirtualTransport({}).Open(dir.File("vc.sock"));
    ASSERT_TRUE(opened.connection) << opened.error;
    const std::vector<uint8_t> ver{0, 0x10};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(opened.connection->Write(ver));
    // The unsolicited report, cut to the report length, comes before the second answer.
    const std::vector<std::vector<uint8_t>> expected{{0, 0x10}, {0, 0x0E}, {0, 0x10}, {0, 0x10}};
    for (const auto& report : expected) {
        auto r = ReadWithin(*opened.connection, 5s);
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(r.bytes, report);
    }
}

TEST(VirtualConverterSocket, ServesOneEndOfASocketpair)
{
    int fds[2];
    // A connected pair needs no path, so a converter can be driven without a socket file or a
    // Listen call.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    VirtualConverter converter;
    converter.ServeConnection(fds[0]);
    auto opened = hid::VirtualTransport::Adopt(fds[1], "socketpair");
    ASSERT_TRUE(opened.connection) << opened.error;
    ASSERT_TRUE(opened.connection->Write(Frame({0, 0x0B, 3, 0x00, 0xFA})));
    auto r = ReadWithin(*opened.connection, 5s);
    ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
    EXPECT_EQ(r.bytes[5], 0x41);
    // Stop also ends connections that were handed over directly, and the other end sees a
    // disconnect.
    converter.Stop();
    EXPECT_EQ(ReadWithin(*opened.connection, 5s).result.status, hid::ReadStatus::Disconnected);
}

// ---- The socket file ----

TEST(VirtualConverterListen, SocketIsOwnerOnly)
{
    testing::TempDir dir;
    // The umask belongs to the whole process. It is put back before the first assertion, because a
    // failed ASSERT returns at once and would leave it at 0 for later tests.
    const mode_t old = umask(0);  // the mode must not depend on the caller's umask
    VirtualConverter converter;
    const bool listening = converter.Listen(dir.File("vc.sock"));
    umask(old);
    ASSERT_TRUE(listening);
    struct stat st{};
    // lstat examines the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(lstat(dir.File("vc.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(converter.Path(), dir.File("vc.sock"));
}

TEST(VirtualConverterListen, RefusesAFileItDidNotMake)
{
    testing::TempDir dir;
    const std::string path = dir.File("notes.txt");
    { std::ofstream(path) << "keep me"; }
    VirtualConverter converter;
    std::string error;
    EXPECT_FALSE(converter.Listen(path, &error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    std::ifstream in(path);
    std::string text;
    // The content is read back to show that the refused Listen neither removed nor emptied the
    // file.
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    // Too long for sun_path, which holds 108 bytes on Linux. It must be refused, since a shortened
    // path would create the socket somewhere else.
    EXPECT_FALSE(converter.Listen(std::string(200, 'x'), &error));
}

TEST(VirtualConverterListen, ReplacesAStaleSocketButNotALiveOne)
{
    testing::TempDir dir;
    const std::string path = dir.File("vc.sock");
    {
        // A socket file left by a server that is gone.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // Closing a bound socket does not remove its file. What remains is a path that refuses
        // connections, which is how a stale socket differs from a live one.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
    }
    VirtualConverter first;
    std::string error;
    ASSERT_TRUE(first.Listen(path, &error)) << error;
    VirtualConverter second;
    EXPECT_FALSE(second.Listen(path, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_FALSE(first.Listen(dir.File("other.sock"), &error));  // one socket per converter
    // The refused attempts must not have disturbed the first converter, which still answers at its
    // path.
    EXPECT_EQ(hid::VirtualTransport({path}).Enumerate().size(), 1u);
}

}  // namespace
}  // namespace tarvo::sim

namespace tarvo::sim {
namespace {

// Returns a connected descriptor that the caller has to close, or -1 on failure. The info packet
// is left unread, so callers that want answers must receive it first, and those playing a silent
// client simply ignore it.
int ConnectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Served, KeepsOnlyARingOfRecentFrames)
{
    // 100 more than the ring holds, so the first 100 requests must have been pushed out by the
    // end.
    const std::size_t total = VirtualConverter::kMaxRecordedFrames + 100;
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_TRUE(Send({0, 0x10, static_cast<uint8_t>(i)}));
        // Reading each answer before the next request keeps the socket queues short and the order
        // of frames fixed.
        ASSERT_EQ(Receive().result.status, hid::ReadStatus::Ok);
    }
    ASSERT_TRUE(m_converter.WaitForFrames(total, 5s)) << "counts every request, not only those kept";
    const auto frames = m_converter.Frames();
    ASSERT_EQ(frames.size(), VirtualConverter::kMaxRecordedFrames);
    EXPECT_EQ(frames.back().bytes[2], static_cast<uint8_t>(total - 1)) << "the newest are kept";
    // The oldest survivor is request number 100, counting from 0. Sequence numbers are one byte
    // and wrap at 256, so the newest is compared after the same cast.
    EXPECT_EQ(frames.front().bytes[2], static_cast<uint8_t>(100));
}

TEST_F(Served, AnOversizedPacketIsRefusedAndNotKept)
{
    const int fd = ConnectTo(m_path);
    ASSERT_GE(fd, 0);
    char info[4096];
    ASSERT_GT(recv(fd, info, sizeof info, 0), 0);
    // 65536 bytes, about a thousand times a normal report. The log must name this full size
    // although the recorded frame is cut, so the real length has to be known before cutting.
    std::vector<uint8_t> huge(64 * 1024, 0x10);
    huge[0] = 0;
    ASSERT_EQ(send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
    ASSERT_TRUE(m_converter.WaitForFrames(1, 5s));
    const auto frames = m_converter.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LE(frames[0].bytes.size(), kLength) << "kept cut to one report";
    // The refusal is logged just after the request is recorded.
    for (int i = 0; i < 500 && Log().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("refused a request of 65536 bytes"), std::string::npos) << log.back();
    close(fd);
}

TEST_F(Served, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    std::vector<int> held;
    // The fixture already holds one place, so with four more than the limit, five of these
    // connections end up over the cap if all of them connect.
    for (std::size_t i = 0; i < VirtualConverter::kMaxConnections + 4; ++i) {
        const int fd = ConnectTo(m_path);
        if (fd >= 0)
            held.push_back(fd);
    }
    // Every connection over the cap is closed by the converter: it reads end of stream.
    std::size_t closed = 0;
    std::size_t served = 0;
    for (int fd : held) {
        char info[4096];
        pollfd p{fd, POLLIN, 0};
        // Both outcomes make the socket readable: an info packet for a served connection and end
        // of stream for a closed one. The recv that follows tells them apart by its result.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const ssize_t n = recv(fd, info, sizeof info, MSG_DONTWAIT);
        (n > 0 ? served : closed)++;
    }
    // The fixture's own connection counts as one.
    EXPECT_EQ(served + 1, VirtualConverter::kMaxConnections);
    EXPECT_EQ(closed, held.size() - served);
    for (int fd : held)
        close(fd);
    // Room again once they are gone.
    bool again = false;
    // The converter notices the closed clients in its own time, so this tries for up to about two
    // seconds. Enumerate needs a free place itself and finds nothing while the cap is still
    // reached.
    for (int i = 0; i < 200 && !again; ++i) {
        again = m_transport.Enumerate().size() == 1;
        if (!again)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(again);
}

TEST(VirtualConverterListen, StopRemovesOnlyTheSocketItBound)
{
    testing::TempDir dir;
    const std::string path = dir.File("vc.sock");
    VirtualConverter first;
    ASSERT_TRUE(first.Listen(path));
    // Someone removes the file and another server listens there now.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // A plain socket that is not a VirtualConverter takes over the path, so first now remembers a
    // name that belongs to someone else. Stop must compare the file itself and not just its path.
    const int other = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(other, 4), 0);
    first.Stop();
    // Connecting works without an accept, because the kernel queues the connection once listen has
    // been called.
    const int client = ConnectTo(path);
    EXPECT_GE(client, 0) << "the other server's socket was removed";
    if (client >= 0)
        close(client);
    close(other);

    // Its own socket goes with it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    VirtualConverter again;
    ASSERT_TRUE(again.Listen(path));
    again.Stop();
    struct stat st{};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(VirtualConverterListen, TwoConvertersReplacingOneStaleSocketNeverBothServe)
{
    testing::TempDir dir;
    const std::string path = dir.File("vc.sock");
    // The race depends on timing, so one round proves little. Forty give the two threads many
    // chances to interleave badly.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            // bind fails if the path exists, so each round relies on the Stop calls of the
            // previous one having removed the socket file.
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            close(fd);  // stale now
        }
        // Serials built, not assigned from literals: GCC 12 at -O3 sees an
        // overlapping copy in that assignment (-Wrestrict).
        Identity idA, idB;
        idA.serial = std::string(1, 'A');
        idB.serial = std::string(1, 'B');
        VirtualConverter a(idA);
        VirtualConverter b(idB);
        // A starting gate: each thread counts itself in and spins until both have arrived, so the
        // two Listen calls begin as close together as possible.
        std::atomic<int> ready{0};
        bool okA = false, okB = false;
        auto go = [&](VirtualConverter& c, bool& ok) {
            ++ready;
            while (ready.load() < 2) {
            }
            ok = c.Listen(path);
        };
        std::thread ta(go, std::ref(a), std::ref(okA));
        std::thread tb(go, std::ref(b), std::ref(okB));
        // Joining comes before okA and okB are read. They are plain bools written by the threads,
        // and the join makes those writes visible here.
        ta.join();
        tb.join();
        ASSERT_EQ(int{okA} + int{okB}, 1) << "exactly one may say it serves";
        const auto found = hid::VirtualTransport({path}).Enumerate();
        ASSERT_EQ(found.size(), 1u);
        // Checks more than the return values: the socket at the path must belong to the converter
        // that reported success, not to the one that gave up.
        EXPECT_EQ(found[0].serial, okA ? L"A" : L"B") << "the path reaches the one that serves";
        a.Stop();
        b.Stop();
    }
}


TEST_F(Served, EveryAnswerGoesToEveryOpenConnectionAsOnHidraw)
{
    // A second program's connection to the same converter, opened as the first was.
    auto other = m_transport.Open(m_path);
    ASSERT_TRUE(other.connection) << other.error;

    ASSERT_TRUE(Send({0, 0x10, 0x31}));
    // One request on the first connection, yet both have an answer to read, including the one that
    // sent nothing.
    for (hid::Connection* c : {m_connection.get(), other.connection.get()}) {
        const auto r = testing::ReadWithin(*c, 5s);
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(r.bytes[1], 0x10);
        EXPECT_EQ(r.bytes[2], 0x31);
    }
    // The other's own request is answered to both too, each connection keeping its order.
    ASSERT_TRUE(other.connection->Write(Frame({0, 0x0B, 0x32, 0x00, 0xFA})));
    for (hid::Connection* c : {other.connection.get(), m_connection.get()}) {
        const auto r = testing::ReadWithin(*c, 5s);
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(r.bytes[2], 0x32);
    }

    // A connection that never reads holds back neither the converter nor the one that asks.
    const int silent = ConnectTo(m_path);
    ASSERT_GE(silent, 0);
    // Enough answers to pile up on the connection that does not read. The second connection is
    // drained in every round, so that it stays in step and only the silent one falls behind.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(Send({0, 0x10, static_cast<uint8_t>(i)}));
        const auto r = Receive(2s);
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok) << "answer " << i;
        // i passes 255, so the comparison uses the same one-byte wrap as the request: answer 256
        // carries 0.
        ASSERT_EQ(r.bytes[2], static_cast<uint8_t>(i));
        ASSERT_EQ(testing::ReadWithin(*other.connection, 2s).result.status, hid::ReadStatus::Ok);
    }
    close(silent);
}

TEST_F(Served, OneConnectionAtATimeHoldsTheConverter)
{
    // Served by Listen, the converter has the file the tools lock beside its socket.
    struct stat st{};
    ASSERT_EQ(lstat(hid::VirtualTransport::UseLockPath(m_path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A zero timeout means that the lock is taken at once or not at all.
    ASSERT_EQ(m_connection->Lock(0ms).status, hid::LockStatus::Held);
    auto other = m_transport.Open(m_path);
    ASSERT_TRUE(other.connection) << other.error;
    // Both connections live in this process, so the lock has to tell connections apart and not
    // just processes.
    const hid::LockResult second = other.connection->Lock(100ms);
    EXPECT_EQ(second.status, hid::LockStatus::InUse);
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix. The
    // rest of the holder's description is left open.
    EXPECT_EQ(second.holder.rfind("pid " + std::to_string(getpid()) + ", ", 0), 0u) << second.holder;

    // Answers that came for the holder before are not the new holder's to read.
    ASSERT_TRUE(Send({0, 0x10, 0x41}));
    ASSERT_EQ(Receive().result.status, hid::ReadStatus::Ok);
    // Destroying the connection is what releases its lock.
    m_connection.reset();
    ASSERT_EQ(other.connection->Lock(0ms).status, hid::LockStatus::Held);
    // The read runs into its time limit, so the waiting answer to 0x41 was discarded when the lock
    // was taken. Left in the queue, it could be mistaken for a reply to the new holder's own
    // request.
    EXPECT_EQ(testing::ReadWithin(*other.connection, 200ms).result.status, hid::ReadStatus::Cancelled);

    m_converter.Stop();
    EXPECT_NE(lstat(hid::VirtualTransport::UseLockPath(m_path).c_str(), &st), 0) << "Stop leaves the lock file";
}

TEST_F(Served, LatencyPutsEachAnswerAfterTheNextBusFrame)
{
    // 2000 microseconds of processing time, set while the fixture's connection is already open, so
    // the setting applies without reconnecting.
    m_converter.SetLatency(std::chrono::microseconds(2000));
    for (uint8_t seqno = 0; seqno < 5; ++seqno) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(Send({0, 0x10, seqno}));
        const auto r = Receive();
        ASSERT_EQ(r.result.status, hid::ReadStatus::Ok);
        EXPECT_EQ(r.bytes[2], seqno);
        // Never before the processing time has passed, whatever the machine's speed.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000us);
    }
    // An empty optional switches the delay off again.
    m_converter.SetLatency(std::nullopt);
}

}  // namespace
}  // namespace tarvo::sim
