// SPDX-License-Identifier: GPL-3.0-or-later
// S101, the framing Ember+ runs over TCP: frames between BOF (0xFE) and EOF
// (0xFF), bytes from 0xF8 up escaped, a CRC-16 over each frame, and a header
// that says whether the frame carries a Glow message (possibly split over
// several frames) or a keep-alive. No I/O: bytes in, messages out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo::ember::s101 {

inline constexpr uint8_t kBof = 0xFE;
inline constexpr uint8_t kEof = 0xFF;
inline constexpr uint8_t kEscape = 0xFD;
inline constexpr uint8_t kEscapeXor = 0x20;
inline constexpr uint8_t kInvalid = 0xF8;  // this and above are escaped

inline constexpr uint8_t kSlot = 0x00;
inline constexpr uint8_t kMessageEmber = 0x0E;
enum Command : uint8_t { kCmdEmber = 0x00, kCmdKeepAliveRequest = 0x01, kCmdKeepAliveResponse = 0x02 };
inline constexpr uint8_t kVersion = 0x01;
enum Flags : uint8_t { kFlagFirst = 0x80, kFlagLast = 0x40, kFlagEmpty = 0x20, kFlagSingle = 0xC0 };
inline constexpr uint8_t kDtdGlow = 0x01;
// The Glow DTD version this provider speaks (2.31), minor then major.
inline constexpr uint8_t kGlowMinor = 31;
inline constexpr uint8_t kGlowMajor = 2;

// CRC-16/CCITT in its reflected form (polynomial 0x8408, start 0xFFFF), not inverted.
uint16_t Crc(std::span<const uint8_t> bytes, uint16_t start = 0xFFFF);

// One whole frame, BOF to EOF, with the CRC appended and escaped.
std::vector<uint8_t> Frame(std::span<const uint8_t> unescaped);
// Glow bytes a packet carries at most; a longer message goes in several packets.
inline constexpr std::size_t kMaxPayload = 1024;
// A Glow message as one frame or, when longer than kMaxPayload, as several
// (first, middle and last packets), one after the other in the returned bytes.
std::vector<uint8_t> EmberFrame(std::span<const uint8_t> glow);
std::vector<uint8_t> KeepAliveRequest();
std::vector<uint8_t> KeepAliveResponse();

// What the decoder found in the bytes fed so far.
struct Event {
    enum class Kind { Message, KeepAliveRequest, KeepAliveResponse, Skipped, Error };
    Kind kind;
    std::vector<uint8_t> glow;  // Message: the reassembled Glow bytes
    std::string error;          // Skipped: what was passed over; Error: why the connection should be closed
};

// Splits a byte stream into frames and frames into messages. What S101 says to
// pass over is reported as Skipped and decoding goes on at the next frame: bytes
// between frames (a non-escaping frame among them), a frame that a new BOF cuts
// short, a bad CRC, escape or header, an unknown command, a packet out of order.
// Only the bounds are errors: a frame longer than maxFrame or a message longer
// than maxMessage. After an error it reports nothing more.
class Decoder {
public:
    Decoder(std::size_t maxFrame, std::size_t maxMessage) : m_maxFrame(maxFrame), m_maxMessage(maxMessage) {}
    // Appends what `bytes` completes to `events`.
    void Feed(std::span<const uint8_t> bytes, std::vector<Event>& events);
    bool Failed() const { return m_failed; }

private:
    void Fail(std::vector<Event>& events, std::string why);
    // Drops the frame being read; bytes up to the next BOF are passed over quietly.
    void Skip(std::vector<Event>& events, std::string why);
    void EndFrame(std::vector<Event>& events);

    std::size_t m_maxFrame, m_maxMessage;
    std::vector<uint8_t> m_frame;    // unescaped, CRC included
    std::vector<uint8_t> m_message;  // packets of a split message so far
    bool m_inFrame = false, m_escaped = false, m_inMessage = false, m_failed = false;
    bool m_passingOver = false;  // between frames, already reported
};

}  // namespace tarvo::ember::s101
