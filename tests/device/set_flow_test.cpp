// SPDX-License-Identifier: GPL-3.0-or-later
// The shared set flow against a virtual converter, fault by fault: what it
// reports, what it says, and what the converter holds afterwards.
#include "device/set_flow.h"
#include "device/protocol.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <optional>

using tarvo::device::ApplySettings;
using tarvo::device::OutcomeMessage;
using tarvo::device::SetKind;
using tarvo::sim::Fault;
using tarvo::sim::FaultKind;
using tarvo::sim::State;
using tarvo::testing::Bench;

namespace {

namespace proto = tarvo::protocol;

constexpr uint32_t kOld = 0x050499A9;
// Frame Synchronizer (setting 5) to ON (Internal Sync), row 1: bit 9 set.
const tarvo::device::SettingChanges kFrameSyncOn = {{5, 1}};
constexpr uint32_t kNew = 0x05049BA9;

Fault F(FaultKind kind, uint8_t command, int skip = 0, int count = 1)
{
    Fault fault;
    fault.kind = kind;
    fault.command = command;
    fault.skip = skip;
    fault.count = count;
    return fault;
}

struct Case {
    const char* name;
    State state;
    std::vector<Fault> faults;
    tarvo::device::SettingChanges changes;
    bool dryRun;
    SetKind kind;
    uint32_t holds;           // the converter's word afterwards
    bool iicwSent;            // a settings write reached the converter
    const char* message;      // a part of the outcome message
};

State WithUsb(uint8_t usb)
{
    State s;
    s.usbCtrl = usb;
    return s;
}

State WithSettings(uint32_t word)
{
    State s;
    s.settings = word;
    return s;
}

}  // namespace

TEST(SetFlow, EachOutcomeWithItsCauseAndWhatTheConverterHolds)
{
    const Case cases[] = {
        {"written", {}, {}, kFrameSyncOn, false, SetKind::Written, kNew, true, "Succeeded to write settings."},
        {"already held", WithSettings(kNew), {}, kFrameSyncOn, false, SetKind::NoChange, kNew, false,
         "No change: the converter already holds these settings (0x05049BA9)."},
        {"no changes named", {}, {}, {}, false, SetKind::NoChange, kOld, false, "No change"},
        {"dry run", {}, {}, kFrameSyncOn, true, SetKind::DryRun, kOld, false, "Dry run: nothing written."},
        {"usb control off", WithUsb(0x05), {}, kFrameSyncOn, false, SetKind::UsbDisabled, kOld, false,
         "set rotary switch 1 (Input) to 9"},
        {"usb control off, a dry run: still read", WithUsb(0x05), {}, kFrameSyncOn, true, SetKind::UsbDisabled, kOld,
         false, "set rotary switch 1 (Input) to 9"},
        // The release answered, the restore and its one retry not (yet taken).
        {"write-protect restore unanswered", {}, {F(FaultKind::NoAnswer, proto::kCmdGpioWrite, 1, 2)}, kFrameSyncOn,
         false, SetKind::ProtectNotRestored, kNew, true,
         "wrote 0x05049BA9 and read it back, but write protect could not be confirmed set again; setting the same "
         "settings once more sets it"},
        {"usb state unanswered", {}, {F(FaultKind::NoAnswer, proto::kCmdI2cRead)}, kFrameSyncOn, false,
         SetKind::UsbStateUnreadable, kOld, false,
         "nothing was written (the converter did not answer reading the USB-control state within 300 ms)"},
        {"usb state refused", {}, {F(FaultKind::ErrorFlag, proto::kCmdI2cRead)}, kFrameSyncOn, false,
         SetKind::UsbStateUnreadable, kOld, false, "(the converter reported an error reading the USB-control state)"},
        {"settings unanswered", {}, {F(FaultKind::NoAnswer, proto::kCmdI2cRead, 1)}, kFrameSyncOn, false,
         SetKind::ReadFailed, kOld, false, "could not read the settings; nothing was written (the converter did not"},
        // Unanswered, the write-protect read leaves the release unsent, so the
        // unanswered write is ignored too.
        {"write unanswered",
         {},
         {F(FaultKind::NoAnswer, proto::kCmdGpioRead), F(FaultKind::NoAnswer, proto::kCmdI2cWrite)},
         kFrameSyncOn,
         false,
         SetKind::WriteFailed,
         kOld,
         true,
         "Failed to write settings. (the converter did not answer writing the settings word within 300 ms) The "
         "converter still holds 0x050499A9."},
        {"write unanswered, yet taken", {}, {F(FaultKind::NoAnswer, proto::kCmdI2cWrite)}, kFrameSyncOn, false,
         SetKind::Unconfirmed, kNew, true, "the converter did not confirm the write (the converter did not answer"},
        {"unplugged at the write", {}, {F(FaultKind::Unplug, proto::kCmdI2cWrite)}, kFrameSyncOn, false,
         SetKind::WriteFailedUnknown, kNew, true, "What the converter holds now could not be read back."},
        {"write answered late", {}, {F(FaultKind::LateAnswer, proto::kCmdI2cWrite)}, kFrameSyncOn, false,
         SetKind::Unconfirmed, kNew, true,
         "the converter did not confirm the write (the converter did not answer writing the settings word within "
         "300 ms); reading back shows it holds 0x05049BA9"},
        // Unanswered, the write-protect read leaves the release unsent: the
        // write is acknowledged and ignored, and the cause is that read.
        {"write-protect read unanswered", {}, {F(FaultKind::NoAnswer, proto::kCmdGpioRead)}, kFrameSyncOn, false,
         SetKind::ReadBackMismatch, kOld, true,
         "verification failed: wrote 0x05049BA9 but read back 0x050499A9 (the converter did not answer reading the "
         "write-protect state within 300 ms)"},
        {"read-back unanswered", {}, {F(FaultKind::NoAnswer, proto::kCmdI2cRead, 2)}, kFrameSyncOn, false,
         SetKind::ReadBackFailed, kNew, true,
         "wrote 0x05049BA9 but could not read the settings back (the converter did not answer reading a register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({}, c.state);
        auto device = bench.MakeDevice();
        ASSERT_EQ(device->Open(), S_OK);
        bench.converter.ClearFrames();
        for (const Fault& f : c.faults)
            bench.converter.InjectFault(f);
        const auto outcome = ApplySettings(*device, c.changes, c.dryRun);
        bench.converter.ClearFaults();
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_NE(OutcomeMessage(outcome).find(c.message), std::string::npos) << OutcomeMessage(outcome);
        EXPECT_EQ(bench.converter.GetState().settings, c.holds);
        bool iicw = false;
        for (const auto& r : bench.Requests())
            iicw = iicw || (r.size() > proto::kOffCommand && r[proto::kOffCommand] == proto::kCmdI2cWrite);
        EXPECT_EQ(iicw, c.iicwSent);
        if (outcome.read) {
            EXPECT_EQ(outcome.oldWord, c.state.settings);
            EXPECT_EQ(outcome.newWord, c.changes.empty() ? c.state.settings : kNew);
        }
        device->Close();
    }
}

// What "set the same settings once more" promises: a set with nothing to
// write finds write protect released and sets it again, or says it could not.
TEST(SetFlow, ASetWithNothingToWriteSetsAReleasedWriteProtectAgain)
{
    struct Case {
        const char* name;
        uint32_t gpioSecond;
        std::vector<Fault> faults;
        SetKind kind;
        bool setAgain;
        uint32_t protectAfter;
        const char* message;
    };
    const Fault ignored = F(FaultKind::NoAnswer, proto::kCmdGpioRead, 1, -1);  // the check after setting it
    const Case cases[] = {
        {"set already", 0x1, {}, SetKind::NoChange, false, 0x1, "No change: the converter already holds"},
        {"found released", 0x0, {}, SetKind::NoChange, true, 0x1,
         "(0x050499A9). Write protect was found released and is set again."},
        {"found released, not confirmed set", 0x0, {ignored}, SetKind::ProtectNotRestored, false, 0x1,
         "write protect was found released and could not be confirmed set again"},
        {"its state unanswered: taken as set", 0x0, {F(FaultKind::NoAnswer, proto::kCmdGpioRead)}, SetKind::NoChange,
         false, 0x0, "No change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.gpioSecond = c.gpioSecond;
        Bench bench({}, state);
        auto device = bench.MakeDevice();
        ASSERT_EQ(device->Open(), S_OK);
        for (const Fault& f : c.faults)
            bench.converter.InjectFault(f);
        const auto outcome = ApplySettings(*device, {{5, 0}});  // Frame Synchronizer OFF, as held
        bench.converter.ClearFaults();
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.protectSetAgain, c.setAgain);
        EXPECT_FALSE(outcome.written);
        EXPECT_NE(OutcomeMessage(outcome).find(c.message), std::string::npos) << OutcomeMessage(outcome);
        EXPECT_EQ(bench.converter.GetState().gpioSecond & proto::kWriteProtectBit, c.protectAfter);
        EXPECT_EQ(bench.converter.GetState().settings, kOld);
        device->Close();
    }
    // A dry run only looks.
    State released;
    released.gpioSecond = 0;
    Bench bench({}, released);
    auto device = bench.MakeDevice();
    ASSERT_EQ(device->Open(), S_OK);
    EXPECT_EQ(ApplySettings(*device, {{5, 0}}, true).kind, SetKind::NoChange);
    EXPECT_EQ(bench.converter.GetState().gpioSecond & proto::kWriteProtectBit, 0u);
    device->Close();
}

TEST(SetFlow, SeveralChangesMergeIntoTheWordReadLeavingOtherBitsAlone)
{
    // Bit 10 set, which no setting covers: it must survive the merge.
    Bench bench({}, WithSettings(kOld | 0x400));
    auto device = bench.MakeDevice();
    ASSERT_EQ(device->Open(), S_OK);
    // Frame Synchronizer ON, Video Input Source (setting 9) DVI-D (row 4).
    const auto outcome = ApplySettings(*device, {{5, 1}, {9, 4}});
    EXPECT_EQ(outcome.kind, SetKind::Written);
    EXPECT_EQ(outcome.oldWord, kOld | 0x400);
    EXPECT_EQ(bench.converter.GetState().settings, outcome.newWord);
    EXPECT_EQ(outcome.newWord & 0x400u, 0x400u);
    EXPECT_NE(outcome.newWord, kNew | 0x400);
    EXPECT_TRUE(outcome.confirmed);
}
