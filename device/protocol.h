// The converter's report frames: command codes, response ids and byte offsets.
// The one place that both the device link and the virtual converter read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo::protocol {

// Frames and the last-response buffer are this long; a report is its first
// report-length bytes.
inline constexpr std::size_t kFrameSize = 128;

// The requests reach byte 14 (IICW data), the responses byte 43 (IICRe error flag).
inline constexpr std::size_t kMinOutputReportLength = 15;
inline constexpr std::size_t kMinInputReportLength = 44;

// Command codes; a response carries the code of the request it answers.
enum Command : uint8_t {
    kCmdI2cRead = 0x01,   // IICR and IICRe
    kCmdI2cWrite = 0x02,  // IICW
    kCmdGpioWrite = 0x05,
    kCmdGpioRead = 0x06,
    kCmdSpiWrite = 0x0A,
    kCmdSpiRead = 0x0B,
    kCmdVersion = 0x10,
};

// Response ids the reader recognises although no command asks for them.
inline constexpr uint8_t kUnrequestedIds[] = {0x0E, 0x64, 0x65, 0x66, 0x69};

// Offsets common to every frame.
inline constexpr std::size_t kOffReportId = 0;
inline constexpr std::size_t kOffCommand = 1;  // response: the response id
inline constexpr std::size_t kOffSeqno = 2;

// I2C frames (IICR, IICRe, IICW).
inline constexpr std::size_t kOffI2cFixed1 = 3;    // always 1
inline constexpr std::size_t kOffI2cAddress = 4;   // device address
inline constexpr std::size_t kOffI2cFixed2 = 5;    // always 1
inline constexpr std::size_t kOffI2cRegister = 6;  // u32
inline constexpr std::size_t kOffI2cLength = 10;   // data bytes
inline constexpr std::size_t kOffI2cData = 11;     // u32 (IICRe: one byte)
inline constexpr std::size_t kOffErrorFlag = 43;   // IICRe response: 0 means no error

// SPI frames (SPIR, SPIW).
inline constexpr std::size_t kOffSpiBus = 3;    // 0x00
inline constexpr std::size_t kOffSpiChip = 4;   // 0xFA
inline constexpr std::size_t kOffSpiValue = 5;  // u8
inline constexpr uint8_t kSpiBus = 0x00;
inline constexpr uint8_t kSpiChip = 0xFA;

// GPIO frames (GPIOR, GPIOW).
inline constexpr std::size_t kOffGpioSelect = 3;  // 2
inline constexpr std::size_t kOffGpioFirst = 4;   // u32
inline constexpr std::size_t kOffGpioSecond = 8;  // u32
inline constexpr uint8_t kGpioSelect = 2;

// VER response.
inline constexpr std::size_t kOffVersion = 3;  // u32

// The converter's registers.
inline constexpr uint8_t kSettingsDevice = 0xA0;
inline constexpr uint32_t kSettingsRegister = 0x20;
inline constexpr uint32_t kFirmwareRegister = 0x10;
inline constexpr uint8_t kUsbCtrlDevice = 0xE0;
inline constexpr uint32_t kUsbCtrlRegister = 0x11;
inline constexpr uint8_t kUsbCtrlSwitchMask = 0x0F;  // rotary switch 1
inline constexpr uint8_t kUsbCtrlEnabledPosition = 9;
inline constexpr uint8_t kLedBlinkBit = 0x20;       // identify-LED SPI register
inline constexpr uint32_t kWriteProtectBit = 0x1;   // second GPIO word

inline uint32_t GetU32(std::span<const uint8_t> frame, std::size_t offset)
{
    return uint32_t{frame[offset]} | uint32_t{frame[offset + 1]} << 8 | uint32_t{frame[offset + 2]} << 16 |
           uint32_t{frame[offset + 3]} << 24;
}

inline void PutU32(std::span<uint8_t> frame, std::size_t offset, uint32_t value)
{
    for (std::size_t k = 0; k < 4; ++k)
        frame[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

}  // namespace tarvo::protocol
