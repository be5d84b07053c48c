// SPDX-License-Identifier: GPL-3.0-or-later
// How the converter's two version numbers read, for every front end alike.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::device {

// "f1.f2.f3": bits 31-24, 23-16 and 15-8 of the firmware word (I2C 0xA0,
// register 16); bits 7-0 are not shown.
std::wstring FirmwareVersion(uint32_t firmwareWord);

// "major.minor.patch" of the microcontroller version (VER), which the converter
// counts as a signed number: u / 1000000, u % 1000000 / 1000, u % 1000.
std::wstring UcomVersion(uint32_t ucomVersion);

// "Firmware Version: %d.%d.%d (uCOM: %d.%d.%d)".
std::wstring FirmwareLine(uint32_t firmwareWord, uint32_t ucomVersion);

}  // namespace tarvo::device
