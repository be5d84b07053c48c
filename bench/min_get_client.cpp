// The least a client can do for what `tarvonctl get` does on one virtual
// converter: enumerate, open, LED on (SPIR, SPIW), IICRe, IICR, LED off (SPIR,
// SPIW), close. The same transport, no device object, no reader thread: the
// baseline of the whole `tarvonctl get` process.
#include "device/protocol.h"
#include "hid/virtual/virtual_transport.h"

#include <array>
#include <cstdio>
#include <vector>

namespace p = tarvo::protocol;

namespace {

// One request and its answer; false unless the answer carries its id and seqno.
bool RoundTrip(tarvo::hid::Connection& c, std::vector<uint8_t> request, std::size_t inputLength,
               std::vector<uint8_t>* answer)
{
    static uint8_t seqno = 0;
    request[p::kOffSeqno] = seqno++;
    if (!c.Write(request))
        return false;
    answer->assign(inputLength, 0);
    const auto r = c.Read(*answer);
    return r.status == tarvo::hid::ReadStatus::Ok && (*answer)[p::kOffCommand] == request[p::kOffCommand] &&
           (*answer)[p::kOffSeqno] == request[p::kOffSeqno];
}

}  // namespace

int main()
{
    tarvo::hid::VirtualTransport transport(tarvo::hid::VirtualTransport::PathsFromEnvironment());
    const auto found = transport.Enumerate();
    if (found.empty())
        return 3;
    auto opened = transport.Open(found[0].path);
    if (!opened.connection)
        return 5;
    tarvo::hid::Connection& c = *opened.connection;
    const std::size_t out = found[0].outputReportLength, in = found[0].inputReportLength;
    std::vector<uint8_t> answer;

    auto frame = [&](uint8_t command) {
        std::vector<uint8_t> f(out, 0);
        f[p::kOffCommand] = command;
        return f;
    };
    auto spi = [&](uint8_t command, uint8_t value) {
        auto f = frame(command);
        f[p::kOffSpiBus] = p::kSpiBus;
        f[p::kOffSpiChip] = p::kSpiChip;
        f[p::kOffSpiValue] = value;
        return f;
    };
    auto i2cRead = [&](uint8_t address, uint32_t reg, uint8_t length) {
        auto f = frame(p::kCmdI2cRead);
        f[p::kOffI2cFixed1] = 1;
        f[p::kOffI2cAddress] = address;
        f[p::kOffI2cFixed2] = 1;
        p::PutU32(f, p::kOffI2cRegister, reg);
        f[p::kOffI2cLength] = length;
        return f;
    };

    bool ok = RoundTrip(c, spi(p::kCmdSpiRead, 0), in, &answer);
    const uint8_t led = ok ? answer[p::kOffSpiValue] : 0;
    ok = ok && RoundTrip(c, spi(p::kCmdSpiWrite, led | p::kLedBlinkBit), in, &answer);
    ok = ok && RoundTrip(c, i2cRead(p::kUsbCtrlDevice, p::kUsbCtrlRegister, 1), in, &answer);
    ok = ok && RoundTrip(c, i2cRead(p::kSettingsDevice, p::kSettingsRegister, 4), in, &answer);
    const uint32_t word = ok ? p::GetU32(answer, p::kOffI2cData) : 0;
    ok = ok && RoundTrip(c, spi(p::kCmdSpiRead, 0), in, &answer);
    ok = ok && RoundTrip(c, spi(p::kCmdSpiWrite, answer[p::kOffSpiValue] & ~p::kLedBlinkBit), in, &answer);
    if (!ok)
        return 5;
    std::printf("0x%08X\n", word);
    return 0;
}
