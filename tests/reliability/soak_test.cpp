// SPDX-License-Identifier: GPL-3.0-or-later
// Thousands of transactions and hundreds of open and close cycles against a
// virtual converter that answers badly at random. The seed is printed; set
// TARVO_SOAK_SEED to replay a run.
#include "device/device.h"
#include "device/protocol.h"
#include "hid/virtual/virtual_transport.h"
#include "sim/virtual_converter.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace tarvo::reliability {
namespace {

using namespace std::chrono_literals;
namespace p = tarvo::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 250;                  // open and close cycles
constexpr int kMaxTransactionsPerCycle = 24;  // 12 on average
// A hard stop well inside a minute; a slow (sanitizer) build does fewer cycles.
constexpr auto kTimeBudget = 45s;
// What even a slow build must reach for the run to count.
constexpr int kMinCycles = 100;
constexpr long kMinTransactions = 1000;

std::size_t CountEntries(const char* dir)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Both counts settle soon after a close (the converter's side notices the hang-up on its thread).
bool SettlesAt(std::size_t fds, std::size_t threads)
{
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (CountEntries("/proc/self/fd") == fds && CountEntries("/proc/self/task") == threads)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

uint32_t SeedFromEnvironment()
{
    if (const char* text = std::getenv("TARVO_SOAK_SEED"); text && *text)
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    return std::random_device{}();
}

struct Counts {
    long transactions = 0;  // requests written, LED ones included
    long accepted = 0;      // value-carrying commands that returned true, each checked
    long refused = 0;       // commands that returned false
    long faults = 0;        // faults injected
    int replugs = 0;        // times another converter took the path before an open
    int cycles = 0;
};

TEST(Soak, RandomFaultsNeverPassAWrongAnswerAndLeakNothing)
{
    const uint32_t seed = SeedFromEnvironment();
    std::cout << "soak seed: TARVO_SOAK_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("TARVO_SOAK_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto random32 = [&] { return static_cast<uint32_t>(rng()); };
    auto random8 = [&] { return static_cast<uint8_t>(rng()); };

    // A sanitizer runtime may start a thread of its own with the first thread
    // created: let that happen before counting.
    std::thread([] {}).join();
    const std::size_t fdsAtStart = CountEntries("/proc/self/fd");
    const std::size_t threadsAtStart = CountEntries("/proc/self/task");
    Counts counts;
    {
        testing::TempDir dir;
        sim::VirtualConverter converter;
        converter.SetLogSink({});  // refused short reports are expected here
        ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
        // The converter listens and serves nobody yet.
        const std::size_t fdsServing = CountEntries("/proc/self/fd");
        const std::size_t threadsServing = CountEntries("/proc/self/task");
        auto transport = std::make_shared<hid::VirtualTransport>(std::vector<std::string>{dir.File("vc.sock")});
        const auto found = transport->Enumerate();
        ASSERT_EQ(found.size(), 1u);

        auto device = std::make_shared<CDevice>(transport, found[0]);
        std::atomic<long> written{0};
        std::atomic<int> lastSeqno{-1};
        device->SetTraceSink([&](device::TraceDirection direction, std::span<const uint8_t> report) {
            if (direction == device::TraceDirection::Out && report.size() > p::kOffSeqno) {
                ++written;
                lastSeqno = report[p::kOffSeqno];
            }
        });

        // Mostly faults that are answered; the ones that cost a 300 ms time-out are rare.
        auto injectRandomFault = [&](uint8_t awaitedId) {
            const double r = std::uniform_real_distribution<double>(0, 1)(rng);
            sim::Fault f;
            f.count = 1;
            if (r < 0.50)
                return;
            // Rare: an answer with another seqno is left, so the command waits out its time.
            if (r < 0.52) {
                f.kind = sim::FaultKind::WrongSeqno;
            } else if (r < 0.72) {
                f.kind = sim::FaultKind::ErrorFlag;
            } else if (r < 0.80) {
                // Right after the answer, garbage in its fields, often with its seqno.
                f.kind = sim::FaultKind::UnsolicitedAfter;
                const uint8_t ids[] = {0x0E, 0x64, 0x65, 0x66, 0x69, 0x33, random8()};
                f.responseId = ids[rng() % std::size(ids)];
                // One of the awaited id would be the next such command's to judge, as a late answer is.
                if (p::EventOf(f.responseId) != p::kEvNone &&
                    p::EventOf(f.responseId) < p::kEvUnasked100)  // a command's id
                    f.responseId = 0x64;
                f.echoSeqno = rng() % 2 == 0;
            } else if (r < 0.86) {
                f.kind = sim::FaultKind::Unsolicited;
                const uint8_t ids[] = {awaitedId, 0x0E, 0x64, 0x65, 0x66, 0x69, 0x10, 0x33, random8()};
                f.responseId = ids[rng() % std::size(ids)];
                // An unasked report of the awaited id carries seqno 0xEE: the one command
                // whose seqno is 0xEE would rightly take it, so that pairing is left out.
                if (f.responseId == awaitedId && (lastSeqno + 1) % 256 == 0xEE)
                    f.responseId = 0x64;
            } else if (r < 0.988) {
                f.kind = sim::FaultKind::LateAnswer;  // lands within the wait
                f.delay = std::chrono::milliseconds(rng() % 60);
            } else if (r < 0.993) {
                f.kind = sim::FaultKind::NoAnswer;
            } else if (r < 0.996) {
                f.kind = sim::FaultKind::ShortReport;
                f.length = 1 + rng() % 64;
            } else if (r < 0.998) {
                f.kind = sim::FaultKind::LateAnswer;  // after the time-out
                f.delay = 350ms;
            } else {
                f.kind = sim::FaultKind::Unplug;
            }
            converter.InjectFault(f);
            ++counts.faults;
        };
        // After a time-out, stragglers are let in before the next command. An answer
        // that a starved converter thread sends after its command gave up would land
        // in the next command's wait; its seqno is never that command's (a late answer
        // keeps its own, the wrong-seqno fault flips its top bit), so it would only be
        // refused there, and the refusal would count against a command that did no wrong.
        auto settle = [&] {
            const auto log = device->GetLog();
            if (!log.empty() && log.back().find(L"(command timeout)") != std::wstring::npos)
                std::this_thread::sleep_for(150ms);
        };
        // A command that hands out a value: true must mean the value the model holds now.
        auto check = [&](bool ok, uint64_t got, uint64_t want, const char* what) {
            if (!ok) {
                ++counts.refused;
                settle();
                return;
            }
            ++counts.accepted;
            EXPECT_EQ(got, want) << what << " accepted an answer that is not the model's (seqno "
                                 << lastSeqno.load() << ")";
        };

        // Unplugged, and another converter comes up on the same path: the device
        // must not open it. Then the right one is plugged in again.
        const sim::Identity listed = converter.GetIdentity();
        auto replug = [&] {
            converter.Stop();
            sim::Identity other = listed;
            other.serial = "SOMEONE-ELSE";
            if (rng() % 2 == 0)
                other.productId = 0x1234;
            converter.SetIdentity(other);
            ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
            converter.ClearFrames();
            EXPECT_EQ(device->Open(), E_FAIL);
            EXPECT_TRUE(converter.Frames().empty()) << "the other converter was written to";
            converter.Stop();
            converter.SetIdentity(listed);
            ASSERT_TRUE(converter.Listen(dir.File("vc.sock")));
            ++counts.replugs;
        };

        const auto start = Clock::now();
        for (int cycle = 0; cycle < kCycles && Clock::now() - start < kTimeBudget; ++cycle) {
            converter.ClearFaults();
            if (rng() % 10 == 0)
                replug();
            if (device->Open() != S_OK) {
                ADD_FAILURE() << "open failed in cycle " << cycle;
                break;
            }
            ++counts.cycles;
            const int n = 1 + static_cast<int>(rng() % kMaxTransactionsPerCycle);
            for (int i = 0; i < n; ++i) {
                // Each value is fresh, so a stale or foreign answer cannot pass for it.
                switch (rng() % 9) {
                case 0: {
                    const uint32_t word = random32();
                    converter.Update([&](sim::State& s) { s.settings = word; });
                    injectRandomFault(p::kCmdI2cRead);
                    uint32_t got = ~word;
                    const bool ok = device->IICR(p::kSettingsDevice, p::kSettingsRegister, got);
                    check(ok, got, word, "IICR");
                    break;
                }
                case 1: {
                    const uint32_t version = random32();
                    converter.Update([&](sim::State& s) { s.firmwareVersion = version; });
                    injectRandomFault(p::kCmdI2cRead);
                    uint32_t got = ~version;
                    const bool ok = device->IICR(p::kSettingsDevice, p::kFirmwareRegister, got);
                    check(ok, got, version, "IICR 16");
                    break;
                }
                case 2: {
                    const uint8_t byte = random8();
                    converter.Update([&](sim::State& s) { s.usbCtrl = byte; });
                    injectRandomFault(p::kCmdI2cRead);
                    uint8_t got = static_cast<uint8_t>(~byte);
                    const bool ok = device->IICRe(got);
                    check(ok, got, byte, "IICRe");
                    break;
                }
                case 3: {
                    const uint32_t version = random32();
                    converter.Update([&](sim::State& s) { s.ucomVersion = version; });
                    injectRandomFault(p::kCmdVersion);
                    uint32_t got = ~version;
                    const bool ok = device->VER(got);
                    check(ok, got, version, "VER");
                    break;
                }
                case 4: {
                    const uint32_t a = random32(), b = random32();
                    converter.Update([&](sim::State& s) {
                        s.gpioFirst = a;
                        s.gpioSecond = b;
                    });
                    injectRandomFault(p::kCmdGpioRead);
                    uint32_t gotA = ~a, gotB = ~b;
                    const bool ok = device->GPIOR(gotA, gotB);
                    check(ok, (uint64_t{gotA} << 32) | gotB, (uint64_t{a} << 32) | b, "GPIOR");
                    break;
                }
                case 5: {
                    const uint8_t led = random8();
                    converter.Update([&](sim::State& s) { s.ledRegister = led; });
                    injectRandomFault(p::kCmdSpiRead);
                    uint8_t got = static_cast<uint8_t>(~led);
                    const bool ok = device->SPIR(got);
                    check(ok, got, led, "SPIR");
                    break;
                }
                case 6: {
                    // A write that reports success reached the model.
                    const uint32_t word = random32();
                    converter.Update([&](sim::State& s) { s.gpioSecond &= ~p::kWriteProtectBit; });
                    injectRandomFault(p::kCmdI2cWrite);
                    if (device->IICW(word)) {
                        ++counts.accepted;
                        EXPECT_EQ(converter.GetState().settings, word) << "IICW";
                    } else {
                        ++counts.refused;
                        settle();
                    }
                    break;
                }
                case 7: {
                    const uint32_t a = random32(), b = random32();
                    injectRandomFault(p::kCmdGpioWrite);
                    if (device->GPIOW(a, b)) {
                        ++counts.accepted;
                        const sim::State s = converter.GetState();
                        EXPECT_EQ(s.gpioFirst, a) << "GPIOW";
                        EXPECT_EQ(s.gpioSecond, b) << "GPIOW";
                    } else {
                        ++counts.refused;
                        settle();
                    }
                    break;
                }
                default: {
                    // The whole settings write: five transactions, faults on any of them.
                    converter.Update([](sim::State& s) { s.gpioSecond |= p::kWriteProtectBit; });
                    const uint32_t before = converter.GetState().settings;
                    const uint32_t word = random32();
                    injectRandomFault(static_cast<uint8_t>(p::kCmdGpioRead));
                    const bool ok = device->WriteSettings(word);
                    // The fault hits the first GPIOR: when that read fails nothing is
                    // released, and the write (answered) leaves the word alone.
                    const auto log = device->GetLog();
                    auto line = log.end();
                    for (auto it = log.begin(); it != log.end(); ++it)
                        if (it->find(L"] Write settings: ") != std::wstring::npos)
                            line = it;
                    EXPECT_NE(line, log.end()) << "WriteSettings logged nothing";
                    const bool firstReadFailed = line != log.end() && std::next(line) != log.end() &&
                                                 std::next(line)->find(L"] Error: GPIOR(") != std::wstring::npos;
                    const bool mayBeReleased =
                        !log.empty() && log.back().find(L"may be released") != std::wstring::npos;
                    const sim::State s = converter.GetState();
                    if (ok) {
                        ++counts.accepted;
                        EXPECT_EQ(s.settings, firstReadFailed ? before : word) << "WriteSettings";
                    } else {
                        ++counts.refused;
                    }
                    if (!mayBeReleased) {
                        EXPECT_NE(s.gpioSecond & p::kWriteProtectBit, 0u) << "WriteSettings left write protect off";
                    }
                    settle();
                    break;
                }
                }
            }
            EXPECT_EQ(device->Close(), S_OK);
            EXPECT_FALSE(device->IsOpen());
        }
        const auto elapsed = Clock::now() - start;
        counts.transactions = written.load();
        std::cout << "soak: " << counts.cycles << " open/close cycles, " << counts.transactions
                  << " transactions (" << counts.accepted << " accepted and checked, " << counts.refused
                  << " refused), " << counts.faults << " faults injected, " << counts.replugs << " replugs, in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms" << std::endl;
        RecordProperty("cycles", counts.cycles);
        RecordProperty("transactions", std::to_string(counts.transactions));
        EXPECT_GE(counts.cycles, kMinCycles);
        EXPECT_GE(counts.transactions, kMinTransactions);

        // Closed: the device's reader and connection are gone, and the converter's side of them.
        EXPECT_TRUE(SettlesAt(fdsServing, threadsServing))
            << "fds " << CountEntries("/proc/self/fd") << " (were " << fdsServing << "), threads "
            << CountEntries("/proc/self/task") << " (were " << threadsServing << ")";
        device.reset();
        converter.Stop();
    }
    EXPECT_TRUE(SettlesAt(fdsAtStart, threadsAtStart))
        << "fds " << CountEntries("/proc/self/fd") << " (were " << fdsAtStart << "), threads "
        << CountEntries("/proc/self/task") << " (were " << threadsAtStart << ")";
}

}  // namespace
}  // namespace tarvo::reliability
