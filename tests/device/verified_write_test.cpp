// SPDX-License-Identifier: GPL-3.0-or-later
// The verified write, one row per outcome, against a converter that loses or
// refuses exactly the request each row names.
#include "tests/device/fixture.h"

#include "device/verified_write.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using tarvo::device::SetKind;
using tarvo::device::SetOutcome;
using tarvo::sim::Fault;
using tarvo::sim::FaultKind;
using tarvo::sim::State;
using tarvo::testing::Bench;
using Result = SetKind;

namespace {

namespace p = tarvo::protocol;

constexpr uint32_t kHeld = 0x050499A9;   // the word the converter starts with
constexpr uint32_t kNext = 0x000040FF;   // the word written
constexpr uint32_t kThird = 0x12345678;  // neither of them

Fault Lose(FaultKind kind, uint8_t command, int skip = 0, int count = 1)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.skip = skip;
    f.count = count;
    return f;
}

std::string Name(Result r)
{
    switch (r) {
    case Result::Written: return "Written";
    case Result::Unconfirmed: return "Unconfirmed";
    case Result::ProtectNotRestored: return "ProtectNotRestored";
    case Result::WriteFailed: return "WriteFailed";
    case Result::WriteFailedUnknown: return "WriteFailedUnknown";
    case Result::WriteLeftOther: return "WriteLeftOther";
    case Result::ReadBackFailed: return "ReadBackFailed";
    case Result::ReadBackMismatch: return "ReadBackMismatch";
    default: return "not an outcome of the write";
    }
}

}  // namespace

TEST(VerifiedWrite, EachOutcome)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::optional<uint32_t> afterWrite;  // what the converter holds once the write has reached it
        Result result;
        uint32_t now;              // the word reported as held
        const char* cause;         // the cause carried, or nullptr for none
        uint32_t held;             // what the converter holds at the end
        bool protectedAfter = true;  // write protect set again at the end
    };
    const Case cases[] = {
        {"answered and read back", {}, std::nullopt, Result::Written, kNext, nullptr, kNext},
        {"write unanswered, yet taken", {Lose(FaultKind::NoAnswer, p::kCmdI2cWrite)}, std::nullopt,
         Result::Unconfirmed, kNext, "the converter did not answer writing the settings word within 300 ms", kNext},
        {"write unanswered and not taken", {Lose(FaultKind::NoAnswer, p::kCmdI2cWrite)}, kHeld, Result::WriteFailed,
         kHeld, "the converter did not answer writing the settings word within 300 ms", kHeld},
        {"write unanswered, a third word held", {Lose(FaultKind::NoAnswer, p::kCmdI2cWrite)}, kThird, Result::WriteLeftOther,
         kThird, "the converter did not answer writing the settings word within 300 ms", kThird},
        {"write and every read unanswered",
         {Lose(FaultKind::NoAnswer, p::kCmdI2cWrite), Lose(FaultKind::NoAnswer, p::kCmdI2cRead, 0, -1)},
         std::nullopt, Result::WriteFailedUnknown, 0, "the converter did not answer writing the settings word within 300 ms", kNext},
        // Gone before anything could restore the write protect; the log says so.
        {"unplugged at the write", {Lose(FaultKind::Unplug, p::kCmdI2cWrite)}, std::nullopt, Result::WriteFailedUnknown, 0,
         "write protect could not be confirmed set again", kNext, false},
        // The release answered, both restores unanswered (yet taken): the
        // word is held, the write protect is what stays unconfirmed.
        {"write-protect restore unanswered", {Lose(FaultKind::NoAnswer, p::kCmdGpioWrite, 1, 2)}, std::nullopt,
         Result::ProtectNotRestored, kNext, "write protect could not be confirmed set again", kNext},
        {"written, read-back unanswered", {Lose(FaultKind::NoAnswer, p::kCmdI2cRead)}, std::nullopt,
         Result::ReadBackFailed, 0, "the converter did not answer reading a register within 300 ms", kNext},
        {"written, another word read back", {}, kThird, Result::ReadBackMismatch, kThird, nullptr, kThird},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto device = bench.MakeDevice();
        ASSERT_EQ(device->Open(), S_OK);
        if (c.afterWrite) {
            const uint32_t word = *c.afterWrite;
            bench.converter.SetObserver([&bench, word](const std::vector<uint8_t>& request, const State&) {
                if (request.size() > p::kOffCommand && request[p::kOffCommand] == p::kCmdI2cWrite)
                    bench.converter.Update([word](State& s) { s.settings = word; });
            });
        }
        for (const Fault& f : c.faults)
            bench.converter.InjectFault(f);

        const SetOutcome w = tarvo::device::WriteSettingsVerified(*device, kHeld, kNext);
        EXPECT_EQ(Name(w.kind), Name(c.result));
        EXPECT_EQ(w.nowKnown, c.result != Result::WriteFailedUnknown && c.result != Result::ReadBackFailed);
        if (w.nowKnown) {
            EXPECT_EQ(w.nowWord, c.now);
        }
        EXPECT_TRUE(w.written);
        EXPECT_EQ(w.confirmed, c.result == Result::Written || c.result == Result::ReadBackFailed ||
                                   c.result == Result::ReadBackMismatch);
        EXPECT_EQ(w.cause, c.cause ? c.cause : "");
        device->Close();
        bench.converter.SetObserver({});
        const State end = bench.converter.GetState();
        EXPECT_EQ(end.settings, c.held);
        // Whatever answer was lost, the converter is left write-protected.
        EXPECT_EQ(end.gpioSecond & p::kWriteProtectBit, c.protectedAfter ? p::kWriteProtectBit : 0u);
    }
}
