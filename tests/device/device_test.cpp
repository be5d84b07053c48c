// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

using tarvo::sim::Fault;
using tarvo::sim::FaultKind;
using tarvo::sim::Identity;
using tarvo::sim::State;
using tarvo::testing::Bench;
using tarvo::testing::CountedFrom;
using tarvo::testing::Messages;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::size_t kOutputLength = 65;  // the virtual converter's default descriptor

Fault F(FaultKind kind, std::optional<uint8_t> command = std::nullopt, int count = 1)
{
    Fault fault;
    fault.kind = kind;
    fault.command = command;
    fault.count = count;
    return fault;
}

// The request as it must reach the converter: the given bytes, then zeros.
Bytes Frame(Bytes head)
{
    head.resize(kOutputLength, 0);
    return head;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A device opened on a fresh converter, with the open's own traffic cleared.
struct OpenDevice {
    explicit OpenDevice(Identity identity = {}, State state = {}) : bench(std::move(identity), state)
    {
        device = bench.MakeDevice();
        if (device->Open() != S_OK)
            throw std::runtime_error("open failed");
        bench.converter.ClearFrames();
    }
    Bench bench;
    std::shared_ptr<CDevice> device;
};

}  // namespace

TEST(Commands, SendByteExactFramesAndTakeTheirAnswers)
{
    State state;
    state.settings = 0x12345678;
    state.firmwareVersion = 0x0A0B0C0D;
    state.ucomVersion = 1002003;
    state.usbCtrl = 0x19;
    state.ledRegister = 0x61;  // already lit: the open sends no SPIW
    state.gpioFirst = 0xCAFEF00D;
    state.gpioSecond = 0x3;
    OpenDevice open({}, state);
    CDevice& d = *open.device;

    // The open's SPIR took a seqno; the commands below carry the next ones.
    uint32_t word = 0;
    ASSERT_TRUE(d.IICR(0xA0, 0x20, word));
    EXPECT_EQ(word, 0x12345678u);
    ASSERT_TRUE(d.IICR(0xA0, 0x10, word));
    EXPECT_EQ(word, 0x0A0B0C0Du);
    uint8_t byte = 0;
    ASSERT_TRUE(d.IICRe(byte));
    EXPECT_EQ(byte, 0x19);
    ASSERT_TRUE(d.IICW(0x11223344));
    ASSERT_TRUE(d.SPIR(byte));
    EXPECT_EQ(byte, 0x61);
    ASSERT_TRUE(d.SPIW(0x5A));
    uint32_t first = 0, second = 0;
    ASSERT_TRUE(d.GPIOR(first, second));
    EXPECT_EQ(first, 0xCAFEF00Du);
    EXPECT_EQ(second, 0x3u);
    ASSERT_TRUE(d.GPIOW(0x01020304, 0x05060708));
    uint32_t version = 0;
    ASSERT_TRUE(d.VER(version));
    EXPECT_EQ(version, 1002003u);

    const std::vector<Bytes> expected = {
        Frame({0x00, 0x01, 0x01, 0x01, 0xA0, 0x01, 0x20, 0x00, 0x00, 0x00, 0x04}),
        Frame({0x00, 0x01, 0x02, 0x01, 0xA0, 0x01, 0x10, 0x00, 0x00, 0x00, 0x04}),
        Frame({0x00, 0x01, 0x03, 0x01, 0xE0, 0x01, 0x11, 0x00, 0x00, 0x00, 0x01}),
        Frame({0x00, 0x02, 0x04, 0x01, 0xA0, 0x01, 0x20, 0x00, 0x00, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}),
        Frame({0x00, 0x0B, 0x05, 0x00, 0xFA}),
        Frame({0x00, 0x0A, 0x06, 0x00, 0xFA, 0x5A}),
        Frame({0x00, 0x06, 0x07, 0x02}),
        Frame({0x00, 0x05, 0x08, 0x02, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}),
        Frame({0x00, 0x10, 0x09}),
    };
    EXPECT_EQ(CountedFrom(0x01, open.bench.Requests()), expected);
    // The write protect was set, so the IICW was answered but left the word.
    EXPECT_EQ(open.bench.converter.GetState().settings, 0x12345678u);
    EXPECT_EQ(open.bench.converter.GetState().ledRegister, 0x5A);
}

TEST(Commands, SeqnoAdvancesOnFailureAndWraps)
{
    Bench bench;
    auto device = bench.MakeDevice();
    // On a closed device every command fails at once and still uses up a seqno.
    uint32_t version = 7;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(device->VER(version));
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(Messages(*device).back(), L"Error: VER(writeReport)");
    EXPECT_TRUE(bench.Requests().empty());

    ASSERT_EQ(device->Open(), S_OK);  // SPIR, SPIW
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(device->VER(version));
    const auto requests = bench.Requests();
    ASSERT_EQ(requests.size(), 258u);
    for (std::size_t i = 1; i < requests.size(); ++i)
        ASSERT_EQ(requests[i][2], static_cast<uint8_t>(requests[i - 1][2] + 1)) << "request " << i;
}

TEST(Commands, EachOpenStartsCountingSomewhereElse)
{
    // Two programs, or two opens, that send the same commands must not send the
    // same seqnos: an answer to one would pass for the other's.
    Bench bench;
    auto device = bench.MakeDevice();
    std::set<uint8_t> starts;
    for (int i = 0; i < 8; ++i) {
        bench.converter.ClearFrames();
        ASSERT_EQ(device->Open(), S_OK);
        const auto requests = bench.Requests();
        ASSERT_FALSE(requests.empty());
        starts.insert(requests[0][2]);
        device->Close();
    }
    EXPECT_GE(starts.size(), 2u) << "eight opens all started at seqno " << int{*starts.begin()};
}

struct FailureCase {
    const char* name;
    Fault fault;
    std::function<bool(CDevice&)> run;  // runs the command; checks its outputs are untouched
    std::wstring line;
};

TEST(Commands, FailuresLogTheirExactLineAndLeaveOutputsAlone)
{
    auto iicr = [](CDevice& d) {
        uint32_t v = 0xDEADBEEF;
        const bool ok = d.IICR(0xA0, 0x20, v);
        return !ok && v == 0xDEADBEEF;
    };
    auto iicre = [](CDevice& d) {
        uint8_t v = 0xEE;
        const bool ok = d.IICRe(v);
        return !ok && v == 0xEE;
    };
    auto gpior = [](CDevice& d) {
        uint32_t a = 1, b = 2;
        const bool ok = d.GPIOR(a, b);
        return !ok && a == 1 && b == 2;
    };
    auto ver = [](CDevice& d) {
        uint32_t v = 99;
        const bool ok = d.VER(v);
        return !ok && v == 99;
    };
    auto spir = [](CDevice& d) {
        uint8_t v = 0x77;
        const bool ok = d.SPIR(v);
        return !ok && v == 0x77;
    };
    auto iicw = [](CDevice& d) { return !d.IICW(5); };
    auto spiw = [](CDevice& d) { return !d.SPIW(5); };
    auto gpiow = [](CDevice& d) { return !d.GPIOW(5, 6); };

    const std::vector<FailureCase> cases = {
        {"IICR timeout", F(FaultKind::NoAnswer), iicr, L"Error: IICR(command timeout)"},
        {"IICR other seqno", F(FaultKind::WrongSeqno), iicr, L"Error: IICR(command timeout)"},
        {"IICRe timeout", F(FaultKind::NoAnswer), iicre, L"Error: IICRe(command timeout)"},
        {"IICRe other seqno", F(FaultKind::WrongSeqno), iicre, L"Error: IICRe(command timeout)"},
        {"IICRe error flag", F(FaultKind::ErrorFlag), iicre, L"Error: IICRe(err returned)"},
        {"IICW timeout", F(FaultKind::NoAnswer), iicw, L"Error: IICW(command timeout)"},
        {"IICW other seqno", F(FaultKind::WrongSeqno), iicw, L"Error: IICW(command timeout)"},
        {"SPIR timeout", F(FaultKind::NoAnswer), spir, L"Error: SPIR(command timeout)"},
        {"SPIW other seqno", F(FaultKind::WrongSeqno), spiw, L"Error: SPIW(command timeout)"},
        {"GPIOR other seqno", F(FaultKind::WrongSeqno), gpior, L"Error: GPIOR(command timeout)"},
        {"GPIOW timeout", F(FaultKind::NoAnswer), gpiow, L"Error: GPIOW(command timeout)"},
        {"VER other seqno", F(FaultKind::WrongSeqno), ver, L"Error: VER(command timeout)"},
        // A short answer is refused by the transport, so the command times out.
        {"VER short report", F(FaultKind::ShortReport), ver, L"Error: VER(command timeout)"},
    };
    OpenDevice open;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open.bench.converter.InjectFault(c.fault);
        const std::size_t before = open.device->GetLog().size();
        EXPECT_TRUE(c.run(*open.device));
        const auto lines = Messages(*open.device);
        ASSERT_EQ(lines.size(), before + 1) << "exactly one line per failure";
        EXPECT_EQ(lines.back(), c.line);
        open.bench.converter.ClearFaults();
    }
    // An answer with another seqno is never taken; Close counts them.
    open.device->Close();
    EXPECT_TRUE(Contains(Messages(*open.device), L"Ignored 6 reports that answered no command waiting"));
    ASSERT_EQ(open.device->Open(), S_OK);
    // The device still works after all of that.
    uint32_t v = 0;
    EXPECT_TRUE(open.device->IICR(0xA0, 0x20, v));

    Bench closed;
    auto device = closed.MakeDevice();
    for (auto* run : {+iicr, +iicre, +gpior, +ver, +spir})
        EXPECT_TRUE(run(*device));
    EXPECT_TRUE(Contains(Messages(*device), L"Error: GPIOR(writeReport)"));
    EXPECT_TRUE(Contains(Messages(*device), L"Error: SPIR(writeReport)"));
}

TEST(Commands, ErrorFlagMattersToIICReOnly)
{
    OpenDevice open;
    open.bench.converter.InjectFault(F(FaultKind::ErrorFlag));
    uint32_t v = 0;
    EXPECT_TRUE(open.device->IICR(0xA0, 0x20, v));
    EXPECT_EQ(v, 0x050499A9u);
    EXPECT_FALSE(Contains(Messages(*open.device), L"Error: IICR(err returned)"));
}

TEST(Commands, LateAnswersNeverPassForTheNextCommand)
{
    OpenDevice open;
    uint32_t v = 0;
    ASSERT_TRUE(open.device->VER(v));

    // The late answer lands while the next VER waits for its own (which never
    // comes): that one leaves it, for its seqno is another, and times out.
    Fault late = F(FaultKind::LateAnswer);
    late.delay = std::chrono::milliseconds(450);
    open.bench.converter.InjectFault(late);
    open.bench.converter.InjectFault(F(FaultKind::NoAnswer));
    v = 42;
    EXPECT_FALSE(open.device->VER(v));
    EXPECT_EQ(Messages(*open.device).back(), L"Error: VER(command timeout)");
    EXPECT_FALSE(open.device->VER(v));
    EXPECT_EQ(Messages(*open.device).back(), L"Error: VER(command timeout)");
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(open.device->StrayReports(), 1u);

}

TEST(Commands, UnsolicitedReportsDoNotDisturbACommand)
{
    OpenDevice open;
    for (int id : {0x00, 0x33, 0x0E, 0x64, 0x65, 0x66, 0x69}) {
        SCOPED_TRACE(id);
        Fault fault = F(FaultKind::Unsolicited);
        fault.responseId = static_cast<uint8_t>(id);
        open.bench.converter.InjectFault(fault);
        uint32_t v = 0;
        EXPECT_TRUE(open.device->IICR(0xA0, 0x20, v));
        EXPECT_EQ(v, 0x050499A9u);
    }
}

TEST(Led, StartsOnOpenAndStopsOnCloseKeepingOtherBits)
{
    State state;
    state.ledRegister = 0x41;
    Bench bench({}, state);
    auto device = bench.MakeDevice();
    ASSERT_EQ(device->Open(), S_OK);
    EXPECT_TRUE(bench.converter.LedBlinking());
    EXPECT_EQ(bench.converter.GetState().ledRegister, 0x61);
    device->Close();
    EXPECT_FALSE(bench.converter.LedBlinking());
    EXPECT_EQ(bench.converter.GetState().ledRegister, 0x41);

    const auto requests = CountedFrom(0x00, bench.Requests());
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0][1], 0x0B);
    EXPECT_EQ(requests[1], Frame({0x00, 0x0A, 0x01, 0x00, 0xFA, 0x61}));
    EXPECT_EQ(requests[2][1], 0x0B);
    EXPECT_EQ(requests[3], Frame({0x00, 0x0A, 0x03, 0x00, 0xFA, 0x41}));
    const auto lines = Messages(*device);
    EXPECT_TRUE(Contains(lines, L"BlinkLED start"));
    EXPECT_TRUE(Contains(lines, L"BlinkLED stop"));
}

TEST(Led, WritesNothingWhenTheBitIsAlreadyRight)
{
    OpenDevice open;  // lit by the open
    EXPECT_TRUE(open.device->BlinkLED(true));
    auto requests = open.bench.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][1], 0x0B);

    open.bench.converter.Update([](State& s) { s.ledRegister = 0x41; });
    open.bench.converter.ClearFrames();
    EXPECT_TRUE(open.device->BlinkLED(false));
    requests = open.bench.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][1], 0x0B);
}

TEST(Led, AFailedReadWritesNothingAndStillReportsTrue)
{
    OpenDevice open;
    open.bench.converter.InjectFault(F(FaultKind::NoAnswer, 0x0B));
    EXPECT_TRUE(open.device->BlinkLED(false));
    EXPECT_EQ(open.bench.Requests().size(), 1u);
    EXPECT_EQ(Messages(*open.device).back(), L"Error: SPIR(command timeout)");
    EXPECT_TRUE(open.bench.converter.LedBlinking());
}

TEST(OpenClose, OpenOnAnOpenDeviceFailsWithoutALogLine)
{
    OpenDevice open;
    const auto before = open.device->GetLog().size();
    EXPECT_EQ(open.device->Open(), E_FAIL);
    EXPECT_EQ(open.device->GetLog().size(), before);
    EXPECT_TRUE(open.bench.Requests().empty());
}

TEST(OpenClose, CloseOnANeverOpenedDeviceLogsAndSendsNothing)
{
    Bench bench;
    auto device = bench.MakeDevice();
    EXPECT_EQ(device->Close(), S_OK);
    const auto lines = Messages(*device);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"<< Tarvo N3 A, VC0001, " + device->GetDevicePath() + L" >>");
    EXPECT_EQ(lines[1], L"Close " + device->GetDevicePath());
    EXPECT_TRUE(bench.Requests().empty());
}

TEST(OpenClose, OpenFailuresLeaveTheDeviceClosed)
{
    {
        Bench bench;
        auto device = bench.MakeDevice();
        bench.StopConverter();
        EXPECT_EQ(device->Open(), E_FAIL);
        EXPECT_FALSE(device->IsOpen());
        const auto lines = Messages(*device);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], L"Open " + device->GetDevicePath());
        EXPECT_EQ(lines[2], L"Failed to open " + device->GetDevicePath());
    }
    {
        // Reports too short for the protocol: refused before anything is sent.
        Identity identity;
        identity.reportDescriptor = tarvo::testing::VendorDescriptor(32, 64);
        Bench bench(identity);
        auto device = bench.MakeDevice();
        EXPECT_EQ(device->Open(), E_FAIL);
        EXPECT_FALSE(device->IsOpen());
        EXPECT_TRUE(Contains(Messages(*device), L"Failed to open " + device->GetDevicePath()));
        EXPECT_TRUE(bench.Requests().empty());
    }
}

TEST(OpenClose, ReopenKeepsTheLog)
{
    OpenDevice open;
    open.device->Close();
    ASSERT_EQ(open.device->Open(), S_OK);
    uint32_t v = 0;
    EXPECT_TRUE(open.device->VER(v));
    const auto lines = Messages(*open.device);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Open " + open.device->GetDevicePath()), 2);
}

TEST(OpenClose, DestroyingAnOpenDeviceStopsTheLedAndTheReader)
{
    Bench bench;
    {
        auto device = bench.MakeDevice();
        ASSERT_EQ(device->Open(), S_OK);
        ASSERT_TRUE(bench.converter.LedBlinking());
    }
    EXPECT_FALSE(bench.converter.LedBlinking());
}

TEST(OpenClose, UnplugMakesCommandsFailAndCloseReturns)
{
    OpenDevice open;
    open.bench.converter.InjectFault(F(FaultKind::Unplug));
    uint32_t v = 0;
    EXPECT_FALSE(open.device->IICR(0xA0, 0x20, v));
    EXPECT_FALSE(open.device->VER(v));
    bool enabled = false;
    EXPECT_FALSE(open.device->GetUsbCtrlMode(enabled));
    EXPECT_EQ(open.device->Close(), S_OK);
    EXPECT_FALSE(open.device->IsOpen());
}

TEST(OpenClose, ReportsLongerThanAFrameAreCutNotOverrun)
{
    Identity identity;
    identity.reportDescriptor = tarvo::testing::VendorDescriptor(300, 200);
    Bench bench(identity);
    auto device = bench.MakeDevice();
    ASSERT_EQ(device->GetInputReportLength(), 301);
    ASSERT_EQ(device->Open(), S_OK);
    uint32_t v = 0;
    EXPECT_TRUE(device->IICR(0xA0, 0x20, v));
    EXPECT_EQ(v, 0x050499A9u);
    const auto requests = bench.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().size(), 201u);
    EXPECT_TRUE(std::all_of(requests.back().begin() + 15, requests.back().end(), [](uint8_t b) { return b == 0; }));
}

TEST(Log, KeepsTheLatestThousandLinesWithTheTimestampFormat)
{
    Bench bench;
    auto device = bench.MakeDevice();
    for (int i = 1; i <= 1000; ++i)
        device->Log(L"line %d of %ls", i, L"many");
    const auto log = device->GetLog();
    ASSERT_EQ(log.size(), 1000u);
    // The construction line went first.
    EXPECT_NE(log.front().find(L"] line 1 of many"), std::wstring::npos);
    EXPECT_NE(log.back().find(L"] line 1000 of many"), std::wstring::npos);
    const std::wregex stamp(LR"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] line 1000 of many$)");
    EXPECT_TRUE(std::regex_match(log.back(), stamp)) << std::string(log.back().begin(), log.back().end());
}

TEST(Operations, UsbControlIsOnExactlyAtSwitchPositionNine)
{
    struct Case {
        uint8_t value;
        bool enabled;
        const wchar_t* line;
    };
    const Case cases[] = {
        {0x09, true, L"UsbCtrlMode: ON(value=09)"},   {0x19, true, L"UsbCtrlMode: ON(value=19)"},
        {0x90, false, L"UsbCtrlMode: OFF(value=90)"}, {0x08, false, L"UsbCtrlMode: OFF(value=08)"},
        {0x0A, false, L"UsbCtrlMode: OFF(value=0a)"},
    };
    OpenDevice open;
    for (const auto& c : cases) {
        open.bench.converter.Update([&](State& s) { s.usbCtrl = c.value; });
        bool enabled = !c.enabled;
        ASSERT_TRUE(open.device->GetUsbCtrlMode(enabled));
        EXPECT_EQ(enabled, c.enabled) << int{c.value};
        EXPECT_EQ(Messages(*open.device).back(), c.line);
    }
    open.bench.converter.InjectFault(F(FaultKind::NoAnswer));
    bool enabled = true;
    EXPECT_FALSE(open.device->GetUsbCtrlMode(enabled));
    EXPECT_TRUE(enabled) << "untouched on failure";
}

TEST(Operations, ReadSettingsLogsTheWord)
{
    OpenDevice open;
    uint32_t word = 0;
    ASSERT_TRUE(open.device->ReadSettings(word));
    EXPECT_EQ(word, 0x050499A9u);
    EXPECT_EQ(Messages(*open.device).back(), L"Read settings: 050499a9");
    open.bench.converter.InjectFault(F(FaultKind::NoAnswer));
    word = 5;
    EXPECT_FALSE(open.device->ReadSettings(word));
    EXPECT_EQ(word, 5u);
}

TEST(Operations, WriteSettingsReleasesAndRestoresTheWriteProtect)
{
    State state;
    state.gpioFirst = 0;
    state.gpioSecond = 3;
    OpenDevice open({}, state);
    EXPECT_TRUE(open.device->WriteSettings(0x000040FF));
    const std::vector<Bytes> expected = {
        Frame({0x00, 0x06, 0x02, 0x02}),
        Frame({0x00, 0x05, 0x03, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0}),
        Frame({0x00, 0x02, 0x04, 0x01, 0xA0, 0x01, 0x20, 0, 0, 0, 0x04, 0xFF, 0x40, 0x00, 0x00}),
        Frame({0x00, 0x06, 0x05, 0x02}),
        Frame({0x00, 0x05, 0x06, 0x02, 0, 0, 0, 0, 0x03, 0, 0, 0}),
    };
    EXPECT_EQ(CountedFrom(0x02, open.bench.Requests()), expected);
    const State after = open.bench.converter.GetState();
    EXPECT_EQ(after.settings, 0x000040FFu);
    EXPECT_EQ(after.gpioSecond, 3u);
    EXPECT_EQ(Messages(*open.device)[Messages(*open.device).size() - 1], L"Write settings: 000040ff");
}

TEST(Operations, WriteSettingsRestoresFromTheGpioWordsReadAfterTheWrite)
{
    // The converter's other GPIO bits move while the write is under way: the
    // restore must write what it holds now, not what it held before.
    State state;
    state.gpioFirst = 0x10;
    state.gpioSecond = 3;
    OpenDevice open({}, state);
    open.bench.converter.SetObserver([&open](const std::vector<uint8_t>& request, const State&) {
        if (request[1] == 0x02)
            open.bench.converter.Update([](State& s) {
                s.gpioFirst = 0x20;
                s.gpioSecond |= 0x4;
            });
    });
    EXPECT_TRUE(open.device->WriteSettings(0x000040FF));
    open.bench.converter.SetObserver({});
    const auto requests = open.bench.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4], Frame({0x00, 0x05, requests[4][2], 0x02, 0x20, 0, 0, 0, 0x07, 0, 0, 0}));
    const State after = open.bench.converter.GetState();
    EXPECT_EQ(after.gpioFirst, 0x20u);
    EXPECT_EQ(after.gpioSecond, 7u);
}

TEST(Operations, WriteSettingsFailurePaths)
{
    {
        // The write times out: the restore still runs, and the result is false.
        OpenDevice open;
        open.bench.converter.InjectFault(F(FaultKind::NoAnswer, 0x02));
        EXPECT_FALSE(open.device->WriteSettings(0x1));
        const auto requests = open.bench.Requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(requests[3][1], 0x06);
        EXPECT_EQ(requests[4][1], 0x05);
        EXPECT_EQ(open.bench.converter.GetState().gpioSecond & 1u, 1u) << "write protect restored";
    }
    {
        // The first GPIOR fails: no release, the write still goes out and the
        // converter (still protected) answers it; its result is what counts.
        OpenDevice open;
        open.bench.converter.InjectFault(F(FaultKind::NoAnswer, 0x06, 1));
        EXPECT_TRUE(open.device->WriteSettings(0x1));
        const auto requests = open.bench.Requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0][1], 0x06);
        EXPECT_EQ(requests[1][1], 0x02);
        EXPECT_EQ(requests[2][1], 0x06);
        EXPECT_EQ(requests[3][1], 0x05);
        EXPECT_EQ(open.bench.converter.GetState().settings, 0x050499A9u);
    }
}

TEST(Operations, AnotherProductIsRefusedWithoutTraffic)
{
    Identity identity;
    identity.productId = 0xA018;
    Bench bench(identity);
    auto device = bench.MakeDevice();
    EXPECT_EQ(device->GetDisplayName(), L"");
    ASSERT_EQ(device->Open(), S_OK);
    bool enabled = false;
    uint32_t word = 0;
    EXPECT_FALSE(device->BlinkLED(true));
    EXPECT_FALSE(device->GetUsbCtrlMode(enabled));
    EXPECT_FALSE(device->ReadSettings(word));
    EXPECT_FALSE(device->WriteSettings(1));
    device->Close();
    EXPECT_TRUE(bench.Requests().empty());
}

TEST(Commands, AnAnswerIsNeverTakenFromALaterReport)
{
    // The converter follows the answer at once with a report of its own, carrying
    // DE AD BE EF FE FF FF FF from byte 4 on, the answer's seqno or another one.
    State state;
    state.gpioFirst = 0;
    state.gpioSecond = 1;
    OpenDevice open({}, state);
    for (int id : {0x0E, 0x64, 0x65, 0x66, 0x69, 0x33, 0x06}) {
        for (bool echo : {false, true}) {
            SCOPED_TRACE(testing::Message() << "id " << id << (echo ? ", same seqno" : ", other seqno"));
            Fault fault = F(FaultKind::UnsolicitedAfter, 0x06, 10);
            fault.responseId = static_cast<uint8_t>(id);
            fault.echoSeqno = echo;
            open.bench.converter.InjectFault(fault);
            for (int i = 0; i < 10; ++i) {
                uint32_t first = 7, second = 7;
                const bool ok = open.device->GPIOR(first, second);
                const std::wstring last = Messages(*open.device).back();
                ASSERT_TRUE(ok) << "try " << i << ": " << std::string(last.begin(), last.end());
                ASSERT_EQ(first, 0u) << "try " << i;
                ASSERT_EQ(second, 1u) << "try " << i;
                // A report of the awaited id that comes after the next request
                // went out is that request's to judge, as a late answer is.
                if (id == 0x06)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            open.bench.converter.ClearFaults();
        }
    }
}

TEST(OpenClose, RefusesAConverterThatIsNotTheOneListed)
{
    if (tarvo::testing::OnHidraw())
        GTEST_SKIP() << "a device in the kernel keeps the identity it was plugged in with";
    struct Case {
        const char* name;
        std::function<void(Identity&)> change;
        std::wstring now;  // how the log names what answered
    };
    const std::vector<Case> cases = {
        {"other product and serial", [](Identity& i) { i.productId = 0x1234; i.serial = "SOMEONE-ELSE"; },
         L"1234 serial \"SOMEONE-ELSE\""},
        {"other serial", [](Identity& i) { i.serial = "OTHER"; }, L"a017 serial \"OTHER\""},
        {"no serial", [](Identity& i) { i.serial.reset(); }, L"a017 serial \"\""},
        {"other vendor", [](Identity& i) { i.vendorId = static_cast<uint16_t>(tarvo::device::VendorId ^ 1); },
         L"a017 serial \"WANTED\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Identity wanted;
        wanted.serial = "WANTED";
        Bench bench(wanted);
        auto device = bench.MakeDevice();  // listed as WANTED
        Identity now = wanted;
        c.change(now);
        bench.converter.SetIdentity(now);  // replugged: another one answers at that path
        EXPECT_EQ(device->Open(), E_FAIL);
        EXPECT_FALSE(device->IsOpen());
        EXPECT_FALSE(device->WriteSettings(0x1));
        EXPECT_TRUE(bench.Requests().empty()) << "nothing may reach the other device";
        const auto lines = Messages(*device);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2], L"Failed to open " + device->GetDevicePath());
        EXPECT_NE(lines[3].find(L"serial \"WANTED\""), std::wstring::npos);
        EXPECT_NE(lines[3].find(c.now), std::wstring::npos);
    }
}

TEST(Operations, WriteSettingsNeverLeavesTheWriteProtectReleasedUnsaid)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool result;
        std::vector<uint8_t> commands;  // the requests, by command code
        bool warned;                    // the "may be released" line
    };
    auto skip = [](Fault f, int n) {
        f.skip = n;
        return f;
    };
    const std::vector<Case> cases = {
        {"second read fails: restored from the first", {skip(F(FaultKind::NoAnswer, 0x06), 1)}, true,
         {0x06, 0x05, 0x02, 0x06, 0x05}, false},
        {"restore unanswered once: retried", {skip(F(FaultKind::NoAnswer, 0x05), 1)}, true,
         {0x06, 0x05, 0x02, 0x06, 0x05, 0x05}, false},
        {"both reads after the write fail and the restore is unanswered twice",
         {skip(F(FaultKind::NoAnswer, 0x06), 1), skip(F(FaultKind::NoAnswer, 0x05, 2), 1)}, false,
         {0x06, 0x05, 0x02, 0x06, 0x05, 0x05}, true},
        {"restore unanswered twice", {skip(F(FaultKind::NoAnswer, 0x05, 2), 1)}, false,
         {0x06, 0x05, 0x02, 0x06, 0x05, 0x05}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.gpioFirst = 0x10;
        state.gpioSecond = 3;
        OpenDevice open({}, state);
        for (const Fault& f : c.faults)
            open.bench.converter.InjectFault(f);
        EXPECT_EQ(open.device->WriteSettings(0x000040FF), c.result);
        std::vector<uint8_t> commands;
        for (const auto& r : open.bench.Requests())
            commands.push_back(r[1]);
        EXPECT_EQ(commands, c.commands);
        const auto requests = open.bench.Requests();
        // Every restore GPIOW writes the first read's words with bit 0 set.
        for (std::size_t i = 2; i < requests.size(); ++i) {
            if (requests[i][1] == 0x05) {
                EXPECT_EQ(requests[i][4], 0x10);
                EXPECT_EQ(requests[i][8], 0x03);
            }
        }
        EXPECT_EQ(Contains(Messages(*open.device), L"Error: WriteSettings(write protect may be released)"),
                  c.warned);
        if (!c.warned) {
            EXPECT_EQ(open.bench.converter.GetState().gpioSecond, 3u);
        }
    }
}
