// SPDX-License-Identifier: GPL-3.0-or-later
// Bad input where it enters, in the cases the layer tests leave open: reports of
// every wrong length reaching a CDevice, converters whose info packet lies or is
// broken reaching tarvonctl, preset values of the wrong type, and numbers out of
// range on the command line. Each gets a clear error and the converter keeps its
// settings word.
#include "device/device.h"
#include "device/protocol.h"
#include "hid/diagnostics.h"
#include "hid/virtual/virtual_transport.h"
#include "sim/virtual_converter.h"
#include "tests/cli/cli_process.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarvo::reliability {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace p = tarvo::protocol;

constexpr uint32_t kWordHeld = 0x050499A9;  // the virtual converter's default word
constexpr std::size_t kRightLength = 65;    // the default descriptor's 64 bytes plus the report-ID byte
constexpr int kUsage = 2, kNotFound = 3, kFailed = 5;

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

// An info packet that promises `descriptor` for a converter of this model.
std::string InfoWith(const std::vector<uint8_t>& descriptor)
{
    std::ostringstream info;
    info << "{\"vendor_id\":" << device::VendorId << ",\"product_id\":" << device::kProductId
         << ",\"serial\":\"BAD1\",\"report_descriptor\":\"" << Hex(descriptor) << "\"}";
    return info.str();
}

// A converter that tells the tool its input reports are 65 bytes long and sends `length`-byte ones.
std::unique_ptr<sim::VirtualConverter> ConverterSending(std::size_t length)
{
    sim::Identity identity;
    if (length > kRightLength) {
        identity.reportDescriptor = testing::VendorDescriptor(static_cast<uint16_t>(length - 1), 64);
        identity.rawInfo = InfoWith(sim::DefaultReportDescriptor());
    }
    auto converter = std::make_unique<sim::VirtualConverter>(identity);
    converter->SetLogSink({});
    if (length < kRightLength) {
        sim::Fault cut;
        cut.kind = sim::FaultKind::ShortReport;
        cut.length = length;
        cut.count = -1;
        converter->InjectFault(cut);
    }
    return converter;
}

// The diagnostics of every thread, kept for the test to read.
class Diagnostics {
public:
    Diagnostics()
    {
        m_previous = hid::SetDiagnosticSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~Diagnostics() { hid::SetDiagnosticSink(std::move(m_previous)); }
    bool Any(const std::string& part) const
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    hid::DiagnosticSink m_previous;
};

struct LengthResult {
    std::size_t length = 0;
    bool opened = false;
    bool read = false;
    uint32_t word = 0;
    bool written = false;
    uint32_t settingsAfter = 0;
    std::vector<std::wstring> log;
};

LengthResult TryLength(std::size_t length, const testing::TempDir& dir)
{
    LengthResult r;
    r.length = length;
    auto converter = ConverterSending(length);
    const std::string path = dir.File("vc" + std::to_string(length) + ".sock");
    if (!converter->Listen(path))
        return r;
    auto transport = std::make_shared<hid::VirtualTransport>(std::vector<std::string>{path});
    const auto found = transport->Enumerate();
    if (found.size() != 1)
        return r;
    auto device = std::make_shared<CDevice>(transport, found[0]);
    r.opened = device->Open() == S_OK;
    r.word = 0xDEADBEEF;
    r.read = device->ReadSettings(r.word);
    r.written = device->WriteSettings(0x0504D9A9);
    device->Close();
    r.settingsAfter = converter->GetState().settings;
    r.log = testing::Messages(*device);
    return r;
}

bool Logged(const LengthResult& r, const std::wstring& line)
{
    return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

TEST(BadReports, EveryWrongLengthIsRefusedAndNothingIsWritten)
{
    Diagnostics diagnostics;
    testing::TempDir dir;
    std::vector<std::size_t> lengths;
    for (std::size_t length = 1; length <= 200; ++length)
        lengths.push_back(length);

    // Each wrong length costs its commands' time-outs: run many converters at once.
    constexpr std::size_t kWorkers = 25;
    std::vector<LengthResult> results(lengths.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < lengths.size(); i = next++)
                results[i] = TryLength(lengths[i], dir);
        });
    }
    for (auto& t : workers)
        t.join();

    for (const LengthResult& r : results) {
        SCOPED_TRACE("report length " + std::to_string(r.length));
        ASSERT_TRUE(r.opened);
        if (r.length == kRightLength) {
            // The control: the right length works, so the others fail for their length alone.
            EXPECT_TRUE(r.read);
            EXPECT_EQ(r.word, kWordHeld);
            EXPECT_TRUE(r.written);
            EXPECT_EQ(r.settingsAfter, 0x0504D9A9u);
            continue;
        }
        EXPECT_FALSE(r.read);
        EXPECT_EQ(r.word, 0xDEADBEEFu) << "the out value was touched";
        EXPECT_TRUE(Logged(r, L"Error: IICR(command timeout)"));
        EXPECT_FALSE(r.written);
        // The release read failed, so write protect stayed on and the word stayed.
        EXPECT_TRUE(Logged(r, L"Error: GPIOR(command timeout)"));
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), L"Error: GPIOW(command timeout)"), 0);
        EXPECT_EQ(r.settingsAfter, kWordHeld);
        EXPECT_TRUE(diagnostics.Any("refused a report of " + std::to_string(r.length) + " bytes"));
    }
}

// ---- tarvonctl against converters that send bad input ----

struct Served {
    explicit Served(sim::Identity identity = {}) : converter(std::move(identity))
    {
        converter.SetLogSink({});
        if (!converter.Listen(path))
            throw std::runtime_error("cannot serve " + path);
    }
    testing::TempDir dir;
    std::string path = dir.File("vc.sock");
    sim::VirtualConverter converter;
};

void ExpectOneErrorLine(const clitest::Result& r, int code, const std::string& part)
{
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

TEST(BadConverters, BrokenInfoPacketsAreNotFoundWithTheProblemCounted)
{
    const std::string cases[] = {
        "{\"vendor_id\":",                                     // bad JSON
        "{\"vendor_id\":4617,\"report_descriptor\":\"00\"}",   // missing fields
        InfoWith({0x06, 0x00, 0xFF, 0x96, 0x40}),              // a descriptor cut short
        std::string(300 * 1024, '{'),                          // too large
    };
    for (const std::string& info : cases) {
        SCOPED_TRACE(info.substr(0, 40));
        sim::Identity identity;
        identity.rawInfo = info;
        Served s(identity);
        ExpectOneErrorLine(clitest::RunTool({"get"}, s.path), kNotFound, "1 problem(s) reported");
        const clitest::Result logged = clitest::RunTool({"--log", "get"}, s.path);
        EXPECT_EQ(logged.code, kNotFound);
        EXPECT_NE(logged.err.find(s.path), std::string::npos) << logged.err;
        EXPECT_TRUE(s.converter.Frames().empty());
    }
}

TEST(BadConverters, ADescriptorThatLiesFailsTheCommandAndWritesNothing)
{
    // The info packet promises 64-byte input reports; the converter sends 20.
    auto sends20 = ConverterSending(21);
    testing::TempDir dir;
    ASSERT_TRUE(sends20->Listen(dir.File("vc.sock")));
    ExpectOneErrorLine(clitest::RunTool({"get"}, dir.File("vc.sock")), kFailed,
                       "could not read the USB-control state");
    ExpectOneErrorLine(clitest::RunTool({"set", "view-mode=full"}, dir.File("vc.sock")), kFailed,
                       "nothing was written");
    EXPECT_EQ(sends20->GetState().settings, kWordHeld);

    // Reports too short for the protocol by the descriptor itself: refused at open.
    sim::Identity shortReports;
    shortReports.reportDescriptor = testing::VendorDescriptor(20, 20);
    Served tiny(shortReports);
    const clitest::Result r = clitest::RunTool({"--log", "get"}, tiny.path);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Report lengths too short for the protocol"), std::string::npos) << r.err;
    EXPECT_TRUE(tiny.converter.Frames().empty());
    EXPECT_EQ(tiny.converter.GetState().settings, kWordHeld);
}

// ---- presets and command-line values ----

TEST(BadValues, PresetValuesOfTheWrongTypeChangeNothing)
{
    Served s;
    testing::TempDir files;
    struct Case {
        const char* name;
        std::string text;
        const char* part;
    };
    const Case cases[] = {
        {"null", "{\"Setup Level\": null}", "is not a string"},
        {"bool", "{\"Setup Level\": true}", "is not a string"},
        {"array value", "{\"Setup Level\": [\"0IRE\"]}", "must map setting names"},
        {"string document", "\"0IRE\"", "must be a JSON object"},
        {"empty file", "", "is not valid JSON"},
        {"deep nesting", std::string(500 * 1024, '['), "must map setting names"},
        {"trailing garbage", "{\"Setup Level\": \"0IRE\"} x", "is not valid JSON"},
        {"nul byte", "{\"Setup Level\": \"0IRE\0\"}"s, "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = files.File("bad.json");
        clitest::WriteFile(file, c.text);
        ExpectOneErrorLine(clitest::RunTool({"load", file}, s.path), kUsage, c.part);
    }
    EXPECT_TRUE(s.converter.Frames().empty()) << "the converter was opened";
    EXPECT_EQ(s.converter.GetState().settings, kWordHeld);
}

TEST(BadValues, NumbersOutOfRangeOnTheCommandLine)
{
    Served s;
    testing::TempDir files;
    const std::string socket = files.File("new.sock");
    struct Case {
        std::vector<std::string> args;
        const char* part;
    };
    const Case cases[] = {
        {{"simulate", "--socket", socket, "--settings", "0x100000000"}, "bad settings word"},
        {{"simulate", "--socket", socket, "--settings", "12abc"}, "bad settings word"},
        {{"simulate", "--socket", socket, "--switch", "256"}, "bad switch \"256\"; expected a number from 0 to 255"},
        {{"simulate", "--socket", socket, "--switch", "0x"}, "bad switch"},
        {{"simulate", "--socket", socket, "--vendor-id", "65536"}, "bad vendor id"},
        {{"simulate", "--socket", socket, "--product-id", "-1"}, "bad product id"},
        {{"simulate", "--socket", socket, "--ucom", "99999999999"}, "bad uCOM version"},
        {{"simulate", "--socket", socket, "--firmware", "1e3"}, "bad firmware register"},
        {{"simulate", "--socket", socket, "--fault", "no-answer:0x100"}, "bad fault command"},
        {{"simulate", "--socket", socket, "--fault", "hang"}, "unknown fault \"hang\""},
        {{"identify", "--seconds", "86401"}, "--seconds"},
        {{"identify", "--seconds", "abc"}, "--seconds"},
        {{"identify", "--seconds", "-5"}, ""},
        {{"decode", "4294967296"}, "bad settings word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        ExpectOneErrorLine(clitest::RunTool(c.args, s.path), kUsage, c.part);
        EXPECT_FALSE(std::filesystem::exists(socket)) << "a converter was served";
    }
    // A device index past the list finds nothing and opens nothing.
    for (const char* index : {"1", "99", "4294967296"}) {
        SCOPED_TRACE(index);
        const clitest::Result r = clitest::RunTool({"-d", index, "get"}, s.path);
        EXPECT_EQ(r.code, kNotFound) << r.err;
    }
    EXPECT_TRUE(s.converter.Frames().empty()) << "the converter was opened";
    EXPECT_EQ(s.converter.GetState().settings, kWordHeld);
}

}  // namespace
}  // namespace tarvo::reliability
