// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's firmware, modelled: what it holds and how it answers one
// request. Pure: no socket, no thread, no fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::sim {

// What the converter holds. Every field may be set before or while serving.
struct State {
    uint8_t usbCtrl = 0x09;              // I2C 0xE0 register 17; low four bits: rotary switch 1
    uint32_t settings = 0x050499A9;      // I2C 0xA0 register 32
    uint32_t firmwareVersion = 0x01020300;  // I2C 0xA0 register 16; shown as 1.2.3
    uint32_t ucomVersion = 1002003;      // VER; shown as 1.2.3
    uint8_t ledRegister = 0x41;          // SPI register; bit 0x20 blinks the identify LED
    uint32_t gpioFirst = 0;
    uint32_t gpioSecond = 0x1;           // bit 0: write protect; while set, IICW leaves settings alone
};

// The answer to one request, `inputReportLength` bytes long. Empty when the
// request is not a command the converter knows (it then stays silent).
std::vector<uint8_t> Answer(State& state, const std::vector<uint8_t>& request, std::size_t inputReportLength);

// The descriptor a virtual converter reports unless told otherwise.
std::vector<uint8_t> DefaultReportDescriptor();

}  // namespace tarvo::sim
