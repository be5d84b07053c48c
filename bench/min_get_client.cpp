// SPDX-License-Identifier: GPL-3.0-or-later
// The least a client can do for what `tarvonctl get` does on one virtual
// converter: enumerate, open, LED on (SPIR, SPIW), IICRe, IICR, LED off (SPIR,
// SPIW), close. The same transport, no device object, no reader thread: the
// baseline of the whole `tarvonctl get` process.
#include "device/protocol.h"
#include "hid/virtual/virtual_transport.h"

#include <algorithm>
#include <array>
#include <span>
#include <cstdio>
#include <vector>

namespace p = tarvo::protocol;

namespace {

// One request and its answer; false unless the answer carries its id and seqno.
// `encode` fills a cleared frame for the seqno.
template <typename Encode>
bool RoundTrip(tarvo::hid::Connection& c, std::size_t outputLength, std::size_t inputLength, Encode&& encode,
               std::vector<uint8_t>* answer)
{
    static uint8_t seqno = 0;
    std::vector<uint8_t> frame(std::max(outputLength, p::kFrameSize), 0);
    const uint8_t sent = seqno++;
    encode(std::span<uint8_t>(frame), sent);
    const p::Header request = p::DecodeHeader(frame);
    if (!c.Write(std::span<const uint8_t>(frame.data(), outputLength)))
        return false;
    answer->assign(std::max(inputLength, p::kFrameSize), 0);
    const auto r = c.Read(std::span<uint8_t>(answer->data(), inputLength));
    const p::Header got = p::DecodeHeader(*answer);
    return r.status == tarvo::hid::ReadStatus::Ok && got.command == request.command && got.seqno == sent;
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

    auto spiRead = [](std::span<uint8_t> f, uint8_t seqno) { p::EncodeSpiRequest(f, p::kCmdSpiRead, seqno, {}); };
    auto spiWrite = [](uint8_t value) {
        return [value](std::span<uint8_t> f, uint8_t seqno) {
            p::SpiRequest r;
            r.value = value;
            p::EncodeSpiRequest(f, p::kCmdSpiWrite, seqno, r);
        };
    };
    auto i2cRead = [](p::I2cRequest request) {
        return [request](std::span<uint8_t> f, uint8_t seqno) {
            p::EncodeI2cRequest(f, p::kCmdI2cRead, seqno, request);
        };
    };

    bool ok = RoundTrip(c, out, in, spiRead, &answer);
    const uint8_t led = ok ? p::DecodeSpiAnswer(answer) : 0;
    ok = ok && RoundTrip(c, out, in, spiWrite(static_cast<uint8_t>(led | p::kLedBlinkBit)), &answer);
    ok = ok && RoundTrip(c, out, in, i2cRead(p::IicreRequest()), &answer);
    ok = ok && RoundTrip(c, out, in, i2cRead(p::IicrRequest(p::kSettingsDevice, p::kSettingsRegister)), &answer);
    const uint32_t word = ok ? p::DecodeI2cAnswer(answer).data : 0;
    ok = ok && RoundTrip(c, out, in, spiRead, &answer);
    ok = ok && RoundTrip(c, out, in, spiWrite(static_cast<uint8_t>(p::DecodeSpiAnswer(answer) & ~p::kLedBlinkBit)),
                         &answer);
    if (!ok)
        return 5;
    std::printf("0x%08X\n", word);
    return 0;
}
