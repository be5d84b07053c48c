// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's report frames: command codes, response ids, and each
// command's request and answer as a small encoder and decoder. The one place
// that says how a frame is laid out; the device link, its reader and the
// virtual converter all go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo::protocol {

// Frames and answer buffers are this long; a report is its first report-length bytes.
inline constexpr std::size_t kFrameSize = 128;

// Command codes; an answer carries the code of the request it answers as its response id.
enum Command : uint8_t {
    kCmdI2cRead = 0x01,   // IICR and IICRe
    kCmdI2cWrite = 0x02,  // IICW
    kCmdGpioWrite = 0x05,
    kCmdGpioRead = 0x06,
    kCmdSpiWrite = 0x0A,
    kCmdSpiRead = 0x0B,
    kCmdVersion = 0x10,
};

// Every frame: byte 0 the report ID (0), byte 1 the command code (in an answer:
// the response id), byte 2 the seqno (in an answer: echoed).
inline constexpr std::size_t kOffReportId = 0;
inline constexpr std::size_t kOffCommand = 1;
inline constexpr std::size_t kOffSeqno = 2;

// I2C frames (IICR, IICRe, IICW): 01 address 01 register:u32le count data:u32le.
inline constexpr std::size_t kOffI2cFixed1 = 3;    // always 1
inline constexpr std::size_t kOffI2cAddress = 4;
inline constexpr std::size_t kOffI2cFixed2 = 5;    // always 1
inline constexpr std::size_t kOffI2cRegister = 6;  // u32le
inline constexpr std::size_t kOffI2cCount = 10;    // data bytes
inline constexpr std::size_t kOffI2cData = 11;     // u32le (IICRe: its low byte)
inline constexpr std::size_t kOffErrorFlag = 43;   // answer: 0 means no error
inline constexpr uint8_t kI2cFixed = 1;

// SPI frames (SPIR, SPIW): bus 0x00, chip 0xFA, value u8.
inline constexpr std::size_t kOffSpiBus = 3;
inline constexpr std::size_t kOffSpiChip = 4;
inline constexpr std::size_t kOffSpiValue = 5;
inline constexpr uint8_t kSpiBus = 0x00;
inline constexpr uint8_t kSpiChip = 0xFA;

// GPIO frames (GPIOR, GPIOW): select 2, first:u32le, second:u32le.
inline constexpr std::size_t kOffGpioSelect = 3;
inline constexpr std::size_t kOffGpioFirst = 4;
inline constexpr std::size_t kOffGpioSecond = 8;
inline constexpr uint8_t kGpioSelect = 2;

// VER answer: version:u32le.
inline constexpr std::size_t kOffVersion = 3;

// The requests reach the IICW data, the answers the IICRe error flag.
inline constexpr std::size_t kMinOutputReportLength = kOffI2cData + 4;
inline constexpr std::size_t kMinInputReportLength = kOffErrorFlag + 1;
static_assert(kMinOutputReportLength == 15 && kMinInputReportLength == 44);
static_assert(kOffSpiValue < kMinOutputReportLength && kOffGpioSecond + 4 <= kMinOutputReportLength);
static_assert(kOffGpioSecond + 4 <= kMinInputReportLength && kOffVersion + 4 <= kMinInputReportLength);
static_assert(kMinInputReportLength <= kFrameSize && kMinOutputReportLength <= kFrameSize);

// The converter's registers and bits.
inline constexpr uint8_t kSettingsDevice = 0xA0;
inline constexpr uint32_t kSettingsRegister = 0x20;
inline constexpr uint32_t kFirmwareRegister = 0x10;
inline constexpr uint8_t kUsbCtrlDevice = 0xE0;
inline constexpr uint32_t kUsbCtrlRegister = 0x11;
inline constexpr uint8_t kUsbCtrlSwitchMask = 0x0F;  // rotary switch 1
inline constexpr uint8_t kUsbCtrlEnabledPosition = 9;
inline constexpr uint8_t kLedBlinkBit = 0x20;       // identify-LED SPI register
inline constexpr uint32_t kWriteProtectBit = 0x1;   // second GPIO word

// ---- Response ids and the reader's events ----

// The reader's events, one per response id (ids 102 and 105 share one); the
// "unasked" ones are of reports the converter sends of its own accord.
enum ResponseEvent : int {
    kEvVer, kEvI2cRead, kEvI2cWrite, kEvGpioWrite, kEvGpioRead, kEvSpiWrite, kEvSpiRead,
    kEvUnasked100, kEvUnasked101, kEvUnasked14, kEvUnasked102Or105, kResponseEventCount,
    kEvNone = -1,
};

// Ids the converter sends of its own accord; no command asks for them.
inline constexpr uint8_t kId14 = 0x0E;
inline constexpr uint8_t kId100 = 0x64;
inline constexpr uint8_t kId101 = 0x65;
inline constexpr uint8_t kId102 = 0x66;
inline constexpr uint8_t kId105 = 0x69;

// Whether the event is one that a command's answer signals (the others are
// reports the converter sends of its own accord).
constexpr bool AnswersACommand(ResponseEvent event)
{
    return event >= kEvVer && event <= kEvSpiRead;
}

// The event a report with this response id signals; kEvNone for an unknown id.
constexpr ResponseEvent EventOf(uint8_t responseId)
{
    switch (responseId) {
    case kCmdVersion: return kEvVer;
    case kCmdI2cRead: return kEvI2cRead;
    case kCmdI2cWrite: return kEvI2cWrite;
    case kCmdGpioWrite: return kEvGpioWrite;
    case kCmdGpioRead: return kEvGpioRead;
    case kCmdSpiWrite: return kEvSpiWrite;
    case kCmdSpiRead: return kEvSpiRead;
    case kId100: return kEvUnasked100;
    case kId101: return kEvUnasked101;
    case kId14: return kEvUnasked14;
    case kId102:
    case kId105: return kEvUnasked102Or105;
    default: return kEvNone;
    }
}

// ---- Fields ----

inline uint32_t GetU32le(std::span<const uint8_t> frame, std::size_t offset)
{
    return uint32_t{frame[offset]} | uint32_t{frame[offset + 1]} << 8 | uint32_t{frame[offset + 2]} << 16 |
           uint32_t{frame[offset + 3]} << 24;
}

inline void PutU32le(std::span<uint8_t> frame, std::size_t offset, uint32_t value)
{
    for (std::size_t k = 0; k < 4; ++k)
        frame[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

struct Header {
    uint8_t command = 0;  // in an answer: the response id
    uint8_t seqno = 0;
};

// Encoders write into a cleared frame of kFrameSize bytes or more; decoders read
// a request of kMinOutputReportLength bytes or more, an answer of
// kMinInputReportLength or more (a shorter report zero-padded first).

inline void EncodeHeader(std::span<uint8_t> frame, Header header)
{
    frame[kOffReportId] = 0;
    frame[kOffCommand] = header.command;
    frame[kOffSeqno] = header.seqno;
}

inline Header DecodeHeader(std::span<const uint8_t> frame)
{
    return {frame[kOffCommand], frame[kOffSeqno]};
}

// IICR, IICRe and IICW requests share one layout.
struct I2cRequest {
    uint8_t address = 0;
    uint32_t reg = 0;    // u32le
    uint8_t count = 0;   // data bytes: 4, or 1 for IICRe
    uint32_t data = 0;   // u32le; IICW only
};

inline void EncodeI2cRequest(std::span<uint8_t> frame, Command command, uint8_t seqno, const I2cRequest& r)
{
    EncodeHeader(frame, {command, seqno});
    frame[kOffI2cFixed1] = kI2cFixed;
    frame[kOffI2cAddress] = r.address;
    frame[kOffI2cFixed2] = kI2cFixed;
    PutU32le(frame, kOffI2cRegister, r.reg);
    frame[kOffI2cCount] = r.count;
    PutU32le(frame, kOffI2cData, r.data);
}

inline I2cRequest DecodeI2cRequest(std::span<const uint8_t> frame)
{
    return {frame[kOffI2cAddress], GetU32le(frame, kOffI2cRegister), frame[kOffI2cCount],
            GetU32le(frame, kOffI2cData)};
}

inline I2cRequest IicrRequest(uint8_t address, uint32_t reg) { return {address, reg, 4, 0}; }
inline I2cRequest IicreRequest() { return {kUsbCtrlDevice, kUsbCtrlRegister, 1, 0}; }
inline I2cRequest IicwRequest(uint32_t word) { return {kSettingsDevice, kSettingsRegister, 4, word}; }

struct I2cAnswer {
    uint32_t data = 0;      // u32le; IICRe takes its low byte
    uint8_t errorFlag = 0;  // IICRe only looks at it
};

inline void EncodeI2cAnswer(std::span<uint8_t> frame, Header header, const I2cAnswer& a)
{
    EncodeHeader(frame, header);
    PutU32le(frame, kOffI2cData, a.data);
    frame[kOffErrorFlag] = a.errorFlag;
}

inline I2cAnswer DecodeI2cAnswer(std::span<const uint8_t> frame)
{
    return {GetU32le(frame, kOffI2cData), frame[kOffErrorFlag]};
}

// SPIR and SPIW: the identify-LED register.
struct SpiRequest {
    uint8_t bus = kSpiBus;
    uint8_t chip = kSpiChip;
    uint8_t value = 0;  // SPIW only
};

inline void EncodeSpiRequest(std::span<uint8_t> frame, Command command, uint8_t seqno, const SpiRequest& r)
{
    EncodeHeader(frame, {command, seqno});
    frame[kOffSpiBus] = r.bus;
    frame[kOffSpiChip] = r.chip;
    frame[kOffSpiValue] = r.value;
}

inline SpiRequest DecodeSpiRequest(std::span<const uint8_t> frame)
{
    return {frame[kOffSpiBus], frame[kOffSpiChip], frame[kOffSpiValue]};
}

inline bool IsLedRegister(const SpiRequest& r)
{
    return r.bus == kSpiBus && r.chip == kSpiChip;
}

inline void EncodeSpiAnswer(std::span<uint8_t> frame, Header header, uint8_t value)
{
    EncodeHeader(frame, header);
    frame[kOffSpiValue] = value;
}

inline uint8_t DecodeSpiAnswer(std::span<const uint8_t> frame)
{
    return frame[kOffSpiValue];
}

// GPIOR and GPIOW: the two GPIO words.
struct GpioWords {
    uint32_t first = 0;   // u32le
    uint32_t second = 0;  // u32le; bit 0 is the write protect
};

inline void EncodeGpioRequest(std::span<uint8_t> frame, Command command, uint8_t seqno, const GpioWords& words = {})
{
    EncodeHeader(frame, {command, seqno});
    frame[kOffGpioSelect] = kGpioSelect;
    PutU32le(frame, kOffGpioFirst, words.first);
    PutU32le(frame, kOffGpioSecond, words.second);
}

inline bool IsGpioRequest(std::span<const uint8_t> frame)
{
    return frame[kOffGpioSelect] == kGpioSelect;
}

// A GPIOW request's words and a GPIOR answer's words share one layout.
inline GpioWords DecodeGpioWords(std::span<const uint8_t> frame)
{
    return {GetU32le(frame, kOffGpioFirst), GetU32le(frame, kOffGpioSecond)};
}

inline void EncodeGpioAnswer(std::span<uint8_t> frame, Header header, const GpioWords& words)
{
    EncodeHeader(frame, header);
    PutU32le(frame, kOffGpioFirst, words.first);
    PutU32le(frame, kOffGpioSecond, words.second);
}

// VER: a request of the header alone; the answer carries the version.
inline void EncodeVersionRequest(std::span<uint8_t> frame, uint8_t seqno)
{
    EncodeHeader(frame, {kCmdVersion, seqno});
}

inline void EncodeVersionAnswer(std::span<uint8_t> frame, Header header, uint32_t version)
{
    EncodeHeader(frame, header);
    PutU32le(frame, kOffVersion, version);
}

inline uint32_t DecodeVersionAnswer(std::span<const uint8_t> frame)
{
    return GetU32le(frame, kOffVersion);
}

}  // namespace tarvo::protocol
