// SPDX-License-Identifier: GPL-3.0-or-later
// The NMOS node's control protocol: each input is a run of messages from a few
// controllers (separated by newlines; a message's first byte picks its
// connection), with converter reads and finished work in between.
#include "nmos/control.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint64_t> asked;
    uint64_t ticket = 1;
    // Every third refused, as a full queue or a switch turned away would.
    const auto admit = [&] {
        const uint64_t t = ticket++;
        if (t % 3 == 0)
            return tarvo::device::Admission{0, tarvo::device::WorkKind::QueueFull, "fuzzed refusal"};
        asked.push_back(t);
        return tarvo::device::Admission{t, tarvo::device::WorkKind::Done, {}};
    };
    tarvo::nmos::Control control("TVN3A-0001", "fuzzed",
                                 tarvo::nmos::Admit{[&](std::size_t, int, uint64_t) { return admit(); },
                                                    [&](uint64_t) { return admit(); }, [] {}});
    tarvo::nmos::Output out;
    tarvo::device::Reading reading;
    reading.firmware = 0x01020300;
    reading.ucom = 1002003;
    reading.usb = 0x09;
    reading.word = 0x050499A9;
    control.Update(reading, true, out);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    uint32_t round = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view message = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (message.empty())
            continue;
        const uint64_t session = static_cast<uint8_t>(message[0]) % 3;
        out = {};
        control.Handle(session, message.substr(1), out);
        // The converter answers the work, sometimes failing, and changes under it.
        for (const uint64_t t : asked) {
            tarvo::device::ConverterEvent done;
            done.kind = t & 1 ? tarvo::device::ConverterEvent::Kind::Written
                              : tarvo::device::ConverterEvent::Kind::Identified;
            done.ticket = t;
            done.ok = (t + round) % 3 != 0;
            done.reason = done.ok ? "" : "fuzzed failure";
            done.outcome.kind = done.ok ? tarvo::device::SetKind::Written : tarvo::device::SetKind::WriteFailed;
            control.Done(done, out);
            control.Blinking(done.ok, out);
        }
        asked.clear();
        reading.word = *reading.word ^ (round * 0x01010101u);
        reading.usb = static_cast<uint8_t>(round % 2 ? 0x09 : 0x03);
        control.Update(reading, round % 5 != 4, out);
        if (round % 7 == 6)
            control.Close(session);
        ++round;
    }
    return 0;
}
