// SPDX-License-Identifier: GPL-3.0-or-later
// The NMOS node's control protocol: each input is a run of messages from a few
// controllers (separated by newlines; a message's first byte picks its
// connection), with converter reads and finished work in between.
#include "nmos/control.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tarvo::nmos::Control control("TVN3A-0001", "fuzzed");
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
        for (const tarvo::nmos::Job& job : out.jobs)
            control.Done(job.ticket, (job.ticket + round) % 3 != 0, "fuzzed failure", out);
        reading.word = *reading.word ^ (round * 0x01010101u);
        reading.usb = static_cast<uint8_t>(round % 2 ? 0x09 : 0x03);
        control.Update(reading, round % 5 != 4, out);
        if (round % 7 == 6)
            control.Close(session);
        ++round;
    }
    return 0;
}
