// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/s101.h"

#include <algorithm>
#include <array>

namespace tarvo::ember::s101 {

namespace {

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0x8408 : c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

// Over a frame with its CRC, the CRC comes out as this constant.
constexpr uint16_t kGoodResidue = 0xF0B8;

// The escaped, EOF-free form of `b`.
void Put(std::vector<uint8_t>& out, uint8_t b)
{
    if (b >= kInvalid) {
        out.push_back(kEscape);
        out.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
    } else {
        out.push_back(b);
    }
}

}  // namespace

uint16_t Crc(std::span<const uint8_t> bytes, uint16_t start)
{
    uint16_t crc = start;
    for (uint8_t b : bytes)
        crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    return crc;
}

std::vector<uint8_t> Frame(std::span<const uint8_t> unescaped)
{
    const uint16_t crc = static_cast<uint16_t>(~Crc(unescaped));
    std::vector<uint8_t> out;
    out.reserve(unescaped.size() + unescaped.size() / 8 + 8);
    out.push_back(kBof);
    for (uint8_t b : unescaped)
        Put(out, b);
    Put(out, static_cast<uint8_t>(crc & 0xFF));
    Put(out, static_cast<uint8_t>(crc >> 8));
    out.push_back(kEof);
    return out;
}

std::vector<uint8_t> EmberFrame(std::span<const uint8_t> glow)
{
    std::vector<uint8_t> out;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kMaxPayload, glow.size() - at);
        uint8_t flags = 0;
        if (at == 0)
            flags |= kFlagFirst;
        if (at + n == glow.size())
            flags |= kFlagLast;
        std::vector<uint8_t> packet = {kSlot, kMessageEmber, kCmdEmber, kVersion, flags, kDtdGlow, 2,
                                       kGlowMinor, kGlowMajor};
        packet.insert(packet.end(), glow.begin() + static_cast<std::ptrdiff_t>(at),
                      glow.begin() + static_cast<std::ptrdiff_t>(at + n));
        const auto frame = Frame(packet);
        out.insert(out.end(), frame.begin(), frame.end());
        at += n;
    } while (at < glow.size());
    return out;
}

std::vector<uint8_t> KeepAliveRequest()
{
    const uint8_t packet[] = {kSlot, kMessageEmber, kCmdKeepAliveRequest, kVersion};
    return Frame(packet);
}

std::vector<uint8_t> KeepAliveResponse()
{
    const uint8_t packet[] = {kSlot, kMessageEmber, kCmdKeepAliveResponse, kVersion};
    return Frame(packet);
}

void Decoder::Fail(std::vector<Event>& events, std::string why)
{
    m_failed = true;
    events.push_back(Event{Event::Kind::Error, {}, std::move(why)});
}

void Decoder::Skip(std::vector<Event>& events, std::string why)
{
    m_inFrame = false;
    m_escaped = false;
    m_frame.clear();
    m_passingOver = true;
    events.push_back(Event{Event::Kind::Skipped, {}, std::move(why)});
}

void Decoder::Feed(std::span<const uint8_t> bytes, std::vector<Event>& events)
{
    for (uint8_t b : bytes) {
        if (m_failed)
            return;
        if (b == kBof) {
            if (m_inFrame)
                events.push_back(Event{Event::Kind::Skipped, {}, "a frame cut short by the next one"});
            m_inFrame = true;
            m_escaped = false;
            m_passingOver = false;
            m_frame.clear();
            continue;
        }
        if (!m_inFrame) {
            // Not S101 (or S101's non-escaping form, which this provider does not
            // speak): passed over up to the next BOF, reported once.
            if (!m_passingOver)
                Skip(events, "bytes outside a frame");
            continue;
        }
        if (b == kEof) {
            if (m_escaped) {
                Skip(events, "a frame ended inside an escape");
                continue;
            }
            m_inFrame = false;
            EndFrame(events);
            continue;
        }
        if (m_escaped) {
            m_escaped = false;
            b = static_cast<uint8_t>(b ^ kEscapeXor);
            if (b < kInvalid) {
                Skip(events, "an escape of a byte that needs none");
                continue;
            }
        } else if (b == kEscape) {
            m_escaped = true;
            continue;
        } else if (b >= kInvalid) {
            Skip(events, "an unescaped reserved byte");
            continue;
        }
        if (m_frame.size() >= m_maxFrame)
            return Fail(events, "a frame longer than " + std::to_string(m_maxFrame) + " bytes");
        m_frame.push_back(b);
    }
}

void Decoder::EndFrame(std::vector<Event>& events)
{
    const auto skip = [&](const char* why) { events.push_back(Event{Event::Kind::Skipped, {}, why}); };
    if (m_frame.size() < 4 + 2)
        return skip("a frame too short for its header");
    if (Crc(m_frame) != kGoodResidue)
        return skip("a frame with a bad CRC");
    m_frame.resize(m_frame.size() - 2);
    if (m_frame[0] != kSlot || m_frame[1] != kMessageEmber)
        return skip("a frame of another slot or message type");
    if (m_frame[3] != kVersion)
        return skip("a frame of another S101 version");
    switch (m_frame[2]) {
    case kCmdKeepAliveRequest:
        events.push_back(Event{Event::Kind::KeepAliveRequest, {}, {}});
        return;
    case kCmdKeepAliveResponse:
        events.push_back(Event{Event::Kind::KeepAliveResponse, {}, {}});
        return;
    case kCmdEmber:
        break;
    default:
        return skip("a frame with an unknown command");
    }
    // flags, dtd, app-bytes count, app bytes, then the packet's Glow bytes.
    if (m_frame.size() < 7)
        return skip("an Ember frame too short for its header");
    const uint8_t flags = m_frame[4];
    if (m_frame[5] != kDtdGlow)
        return skip("an Ember frame of another DTD");
    const std::size_t appBytes = m_frame[6];
    if (m_frame.size() < 7 + appBytes)
        return skip("an Ember frame too short for its application bytes");
    const std::span<const uint8_t> payload(m_frame.data() + 7 + appBytes, m_frame.size() - 7 - appBytes);
    if (flags & kFlagEmpty)
        return;
    if (flags & kFlagFirst) {
        if (m_inMessage)
            skip("a message that the next one cut short");
        m_message.clear();
        m_inMessage = true;
    } else if (!m_inMessage) {
        return skip("a continuation of no message");
    }
    if (m_message.size() + payload.size() > m_maxMessage)
        return Fail(events, "a message longer than " + std::to_string(m_maxMessage) + " bytes");
    m_message.insert(m_message.end(), payload.begin(), payload.end());
    if (flags & kFlagLast) {
        m_inMessage = false;
        events.push_back(Event{Event::Kind::Message, std::move(m_message), {}});
        m_message.clear();
    }
}

}  // namespace tarvo::ember::s101
