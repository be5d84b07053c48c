// SPDX-License-Identifier: GPL-3.0-or-later
// The serving core both services share, against virtual converters on real
// sockets: what it admits and how it words a refusal, what a served set costs
// the converter, and an identify that keeps no other program out.
#include "device/converter.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "device/serving.h"
#include "device/set_flow.h"
#include "hid/virtual/virtual_transport.h"
#include "base/text.h"
#include "settings/settings.h"
#include "sim/virtual_converter.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvo::device::Admission;
using tarvo::device::ConverterEvent;
using tarvo::device::Converters;
using tarvo::device::WorkKind;
using E = ConverterEvent::Kind;
namespace proto = tarvo::protocol;

// Virtual converters and the core serving them; its events kept in order.
struct Served {
    explicit Served(std::size_t count, std::chrono::milliseconds identify = 5s)
        : Served(std::vector<tarvo::sim::State>(count), identify)
    {
    }
    // `interval`: by default none in a test's time, so that only what a test asks for is read.
    explicit Served(std::vector<tarvo::sim::State> states, std::chrono::milliseconds identify = 5s,
                    std::chrono::milliseconds interval = 1h)
    {
        for (std::size_t i = 0; i < states.size(); ++i) {
            tarvo::sim::Identity identity;
            identity.serial = "SRV000" + std::to_string(i + 1);
            converters.push_back(std::make_unique<tarvo::sim::VirtualConverter>(identity, states[i]));
            paths.push_back(dir.File("c" + std::to_string(i) + ".sock"));
            EXPECT_TRUE(converters.back()->Listen(paths.back()));
        }
        const auto socketPaths = paths;
        core = std::make_unique<Converters>(
            [socketPaths] {
                return std::make_unique<CDeviceManager>(std::vector<std::shared_ptr<tarvo::hid::Transport>>{
                    std::make_shared<tarvo::hid::VirtualTransport>(socketPaths)});
            },
            [this](ConverterEvent ev) {
                std::lock_guard<std::mutex> guard(lock);
                events.push_back(std::move(ev));
                arrived.notify_all();
            },
            [this](const std::string& line) {
                std::lock_guard<std::mutex> guard(lock);
                log += line + "\n";
            },
            interval, identify);
        core->Start();
        for (std::size_t i = 0; i < states.size(); ++i)
            EXPECT_TRUE(WaitFor(E::Read, static_cast<int>(i)).has_value()) << "the first read of converter " << i;
        for (auto& c : converters)
            c->ClearFrames();
    }

    // The next event of `kind` for `id` (with `ticket`, unless 0), taken off the list.
    std::optional<ConverterEvent> WaitFor(E kind, int id, uint64_t ticket = 0, std::chrono::milliseconds within = 10s)
    {
        std::unique_lock<std::mutex> guard(lock);
        std::optional<ConverterEvent> found;
        arrived.wait_for(guard, within, [&] {
            for (auto it = events.begin(); it != events.end(); ++it) {
                if (it->kind == kind && it->id == id && (ticket == 0 || it->ticket == ticket)) {
                    found = *it;
                    events.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    tarvo::testing::TempDir dir;
    std::vector<std::unique_ptr<tarvo::sim::VirtualConverter>> converters;
    std::vector<std::string> paths;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<ConverterEvent> events;
    std::string log;
    std::unique_ptr<Converters> core;
};

tarvo::sim::State WithUsb(uint8_t usb)
{
    tarvo::sim::State s;
    s.usbCtrl = usb;
    return s;
}

std::vector<uint8_t> Commands(const tarvo::sim::VirtualConverter& converter)
{
    std::vector<uint8_t> commands;
    for (const auto& frame : converter.Frames())
        commands.push_back(frame.bytes.at(proto::kOffCommand));
    return commands;
}

bool LedBlinks(const tarvo::sim::VirtualConverter& converter)
{
    return converter.LedBlinking();
}

}  // namespace

TEST(Serving, ASetIsAdmittedOrRefusedAtOnceInTheWordsOfTheSetFlow)
{
    // 0: as usual; 1: rotary switch 1 away from 9; 2: USB-control state unreadable; 3: unplugged.
    Served s({tarvo::sim::State{}, WithUsb(0x03), tarvo::sim::State{}, tarvo::sim::State{}}, 5s, 100ms);
    tarvo::sim::Fault flag;
    flag.kind = tarvo::sim::FaultKind::ErrorFlag;
    flag.command = proto::kCmdI2cRead;  // the read of the USB-control state answers with its error flag
    flag.count = -1;
    s.converters[2]->InjectFault(flag);
    s.core->SetPolling(true);  // read again: converter 2 now fails its USB-control read
    ASSERT_TRUE(s.WaitFor(E::Read, 2).has_value());
    s.core->SetPolling(false);
    s.converters[3]->Stop();
    s.core->SetScanning(true);
    ASSERT_TRUE(s.WaitFor(E::Offline, 3).has_value());
    s.core->SetScanning(false);

    const std::string disabled = tarvo::text::WideToUtf8(tarvo::device::kUsbCtrlDisabledText);
    const auto& last = tarvo::settings::kSettings[10];
    const struct {
        const char* what;
        int id;
        std::size_t setting;
        int row;
        WorkKind kind;
        std::string text;
    } cases[] = {
        {"admitted", 0, 10, 3, WorkKind::Done, ""},
        {"the last entry", 0, 10, last.count - 1, WorkKind::Done, ""},
        // The number a consumer sees for a pattern without an entry, which cannot be set.
        {"past the last entry", 0, 10, last.count, WorkKind::OutOfRange, "there is no entry"},
        {"negative", 0, 0, -1, WorkKind::OutOfRange, "there is no entry -1"},
        {"no such setting", 0, 11, 0, WorkKind::OutOfRange, "no such setting"},
        {"switch away from 9", 1, 10, 3, WorkKind::UsbDisabled, disabled},
        // Not "disabled": the switch may well be at 9.
        {"state unreadable", 2, 10, 3, WorkKind::UsbUnknown,
         "could not read the USB-control state; nothing was written (the converter reported an error reading the "
         "USB-control state)"},
        {"unplugged", 3, 10, 3, WorkKind::Offline, "the converter is not plugged in"},
        {"no such converter", 9, 10, 3, WorkKind::NoSuchConverter, "no such converter"},
    };
    for (const auto& c : cases) {
        const Admission a = s.core->Set(c.id, c.setting, c.row, 1);
        EXPECT_EQ(a.kind, c.kind) << c.what;
        EXPECT_EQ(static_cast<bool>(a), c.kind == WorkKind::Done) << c.what;
        EXPECT_EQ(a.text.substr(0, c.text.size()), c.text) << c.what;
        if (a) {
            EXPECT_TRUE(s.WaitFor(E::Written, c.id, a.ticket).has_value()) << c.what;
        }
    }
    // Identify needs neither the switch nor a row: only a converter that is there.
    EXPECT_TRUE(s.core->Identify(1, 1));
    EXPECT_EQ(s.core->Identify(3, 1).kind, WorkKind::Offline);
}

TEST(Serving, OneConsumerAndOneConverterEachHaveABound)
{
    Served s(2);
    // Held by another program: the jobs wait in the queue meanwhile.
    auto transport = std::make_shared<tarvo::hid::VirtualTransport>(s.paths);
    auto holder = std::make_shared<CDevice>(transport, transport->Enumerate().at(0));
    ASSERT_EQ(holder->Open(), S_OK);
    std::vector<uint64_t> admitted;
    for (std::size_t i = 0; i < Converters::kMaxPerOwner; ++i) {
        const Admission a = s.core->Set(0, 0, static_cast<int>(i % 2), 7);
        ASSERT_TRUE(a) << i << ": " << a.text;
        admitted.push_back(a.ticket);
    }
    const Admission over = s.core->Set(1, 0, 1, 7);
    EXPECT_EQ(over.kind, WorkKind::OwnerBusy) << "the bound is the consumer's, over every converter";
    EXPECT_NE(over.text.find("16 sets and identifies"), std::string::npos) << over.text;
    // Others fill the converter's queue up to its own bound.
    std::size_t more = 0;
    for (uint64_t owner = 100; more + Converters::kMaxPerOwner < Converters::kMaxJobs + 8; ++owner, ++more) {
        const Admission a = s.core->Identify(0, owner);
        if (!a) {
            EXPECT_EQ(a.kind, WorkKind::QueueFull) << a.text;
            break;
        }
    }
    EXPECT_LE(more + Converters::kMaxPerOwner, Converters::kMaxJobs + 1) << "at most kMaxJobs wait";
    EXPECT_TRUE(s.core->Identify(1, 200)) << "another converter's queue is its own";
    // Forgotten, the consumer's place is free again, and its events never come.
    s.core->Forget(7);
    holder->Close();
    EXPECT_TRUE(s.core->Set(1, 0, 1, 7));
    EXPECT_FALSE(s.WaitFor(E::Written, 0, admitted.back(), 2s).has_value());
}

TEST(Serving, AServedSetSendsWhatTheSetFlowSendsAndNothingMore)
{
    Served s(2);
    // What `tarvonctl set` sends: an open, the set flow, a close.
    {
        auto transport = std::make_shared<tarvo::hid::VirtualTransport>(std::vector<std::string>{s.paths[1]});
        auto device = std::make_shared<CDevice>(transport, transport->Enumerate().at(0));
        ASSERT_EQ(device->Open(), S_OK);
        ASSERT_EQ(tarvo::device::ApplySettings(*device, {{10, 3}}).kind, tarvo::device::SetKind::Written);
        device->Close();
    }
    const Admission a = s.core->Set(0, 10, 3, 1);
    ASSERT_TRUE(a) << a.text;
    const auto written = s.WaitFor(E::Written, 0, a.ticket);
    ASSERT_TRUE(written.has_value());
    std::this_thread::sleep_for(200ms);  // anything sent after the event would show now
    EXPECT_EQ(Commands(*s.converters[0]), Commands(*s.converters[1]));
    EXPECT_EQ(s.converters[0]->Frames().size(), 12u);
    // The outcome travels whole, and the new word is the read-back's.
    EXPECT_TRUE(written->ok);
    EXPECT_EQ(written->outcome.kind, tarvo::device::SetKind::Written);
    EXPECT_EQ(written->reading.word, s.converters[0]->GetState().settings);
    EXPECT_EQ(written->reading.usb, uint8_t{0x09});
    EXPECT_TRUE(written->reading.firmware.has_value()) << "a value the set did not read keeps the last one";
}

TEST(Serving, IdentifyKeepsNoOtherProgramOutAndStopsTheLedAfterItsTime)
{
    Served s(1, 1s);
    auto transport = std::make_shared<tarvo::hid::VirtualTransport>(s.paths);
    auto other = std::make_shared<CDevice>(transport, transport->Enumerate().at(0));
    other->SetLockWait(0ms);

    const Admission a = s.core->Identify(0, 1);
    ASSERT_TRUE(a) << a.text;
    const auto identified = s.WaitFor(E::Identified, 0, a.ticket);
    ASSERT_TRUE(identified.has_value());
    EXPECT_TRUE(identified->ok) << identified->reason;
    EXPECT_TRUE(LedBlinks(*s.converters[0]));
    // Another program opens it at once, without waiting; its close stops the LED.
    ASSERT_EQ(other->Open(), S_OK) << "the blink holds the converter";
    other->Close();
    EXPECT_FALSE(LedBlinks(*s.converters[0]));

    // Left alone, the LED stops by itself once the time is over.
    ASSERT_TRUE(s.core->Identify(0, 1));
    ASSERT_TRUE(s.WaitFor(E::Identified, 0).has_value());
    EXPECT_TRUE(LedBlinks(*s.converters[0]));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (LedBlinks(*s.converters[0]) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(LedBlinks(*s.converters[0])) << "left blinking with nobody holding it";

    // Identified over and over, the converter is free each time another program asks.
    other->SetLockWait(3s);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(s.core->Identify(0, 1));
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(other->Open(), S_OK) << i;
        other->Close();
        std::this_thread::sleep_for(250ms);
    }
}

// The identify time's start and end are events of their own, whoever asked:
// once each, however many identifies fall inside it; ended early, the LED
// stops at once and the end is told the same way.
TEST(Serving, TheIdentifyTimeIsToldWhenItBeginsAndWhenItEnds)
{
    Served s(1, 1500ms);
    ASSERT_TRUE(s.core->Identify(0, 1));
    const auto began = s.WaitFor(E::Blinking, 0);
    ASSERT_TRUE(began.has_value());
    EXPECT_TRUE(began->ok);
    ASSERT_TRUE(s.WaitFor(E::Identified, 0).has_value());
    EXPECT_TRUE(LedBlinks(*s.converters[0]));
    ASSERT_TRUE(s.core->Identify(0, 2));
    ASSERT_TRUE(s.WaitFor(E::Identified, 0).has_value());
    const auto start = std::chrono::steady_clock::now();
    const auto ended = s.WaitFor(E::Blinking, 0, 0, 5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->ok) << "a second identify inside the time begins none";
    EXPECT_FALSE(LedBlinks(*s.converters[0]));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms) << "ended by its time, not at once";

    // Ended early.
    Served longer(1, 60s);
    longer.core->EndIdentify(0);  // nothing runs: nothing told
    ASSERT_TRUE(longer.core->Identify(0, 1));
    ASSERT_TRUE(longer.WaitFor(E::Blinking, 0).has_value());
    ASSERT_TRUE(longer.WaitFor(E::Identified, 0).has_value());
    longer.core->EndIdentify(0);
    const auto early = longer.WaitFor(E::Blinking, 0, 0, 3s);
    ASSERT_TRUE(early.has_value()) << "the end of a time cut short";
    EXPECT_FALSE(early->ok);
    EXPECT_FALSE(LedBlinks(*longer.converters[0]));
    longer.core->EndIdentify(7);  // no such converter: nothing happens
    // A new identify begins a new time.
    ASSERT_TRUE(longer.core->Identify(0, 1));
    const auto again = longer.WaitFor(E::Blinking, 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok);
    EXPECT_TRUE(LedBlinks(*longer.converters[0]));
}

TEST(Serving, ASetDuringTheBlinkLeavesTheLedBlinking)
{
    Served s(1, 3s);
    ASSERT_TRUE(s.core->Identify(0, 1));
    ASSERT_TRUE(s.WaitFor(E::Identified, 0).has_value());
    const Admission a = s.core->Set(0, 10, 3, 1);
    ASSERT_TRUE(a);
    ASSERT_TRUE(s.WaitFor(E::Written, 0, a.ticket).has_value());
    EXPECT_TRUE(LedBlinks(*s.converters[0]));
}

TEST(Serving, StoppingInTheBlinkStopsTheLed)
{
    Served s(1, 30s);
    ASSERT_TRUE(s.core->Identify(0, 1));
    ASSERT_TRUE(s.WaitFor(E::Identified, 0).has_value());
    EXPECT_TRUE(LedBlinks(*s.converters[0]));
    s.core->Stop();
    EXPECT_FALSE(LedBlinks(*s.converters[0]));
}

// Another program's short hold (a `tarvonctl get`, another service's read): a
// consumer's set or identify waits its time for it rather than fail at once.
TEST(Serving, ASetOrIdentifyWaitsOutAnotherProgramsShortHold)
{
    for (const bool identify : {false, true}) {
        SCOPED_TRACE(identify ? "identify" : "set");
        Served s(1, 200ms);
        auto transport = std::make_shared<tarvo::hid::VirtualTransport>(s.paths);
        auto holder = std::make_shared<CDevice>(transport, transport->Enumerate().at(0));
        ASSERT_EQ(holder->Open(), S_OK);
        const Admission a = identify ? s.core->Identify(0, 1) : s.core->Set(0, 10, 3, 1);
        ASSERT_TRUE(a) << a.text;
        std::this_thread::sleep_for(700ms);  // longer than a poll waits, well within a set's wait
        holder->Close();
        const auto ended = s.WaitFor(identify ? E::Identified : E::Written, 0, a.ticket);
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->ok) << ended->reason;
        EXPECT_EQ(ended->result, WorkKind::Done) << ended->reason;
    }
}

// A converter swapped at the same socket (or node) for one with another serial
// is another converter: the old one goes offline, the new one comes as itself.
TEST(Serving, AConverterSwappedAtTheSamePathIsAnotherConverter)
{
    Served s(1);
    s.converters[0].reset();
    tarvo::sim::Identity other;
    other.serial = "SRV0009";
    s.converters[0] = std::make_unique<tarvo::sim::VirtualConverter>(other, tarvo::sim::State{});
    ASSERT_TRUE(s.converters[0]->Listen(s.paths[0]));
    s.core->SetScanning(true);  // one scan now, which finds the swap whole

    const auto gone = s.WaitFor(E::Offline, 0, 0, 5s);
    EXPECT_TRUE(gone.has_value()) << "the old converter is still listed beside the new";
    const auto fresh = s.WaitFor(E::Online, 1, 0, 5s);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->serial, "SRV0009");
    EXPECT_EQ(s.core->Set(0, 10, 3, 1).kind, WorkKind::Offline);
}
