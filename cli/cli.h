// SPDX-License-Identifier: GPL-3.0-or-later
// tarvonctl: every command of the command line, behind one entry point.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::cli {

// Parses the arguments, runs the command and returns the process's exit code
// (errors.h). Prints data on stdout, errors (one line) and diagnostics on stderr.
int Run(int argc, char** argv);

// "Firmware Version: %d.%d.%d (uCOM: %d.%d.%d)" from the firmware register
// (I2C 0xA0, register 16) and the VER value, as the dialog shows them.
std::string FirmwareLine(uint32_t firmwareRegister, uint32_t ucom);
std::string FirmwareVersion(uint32_t firmwareRegister);  // "1.2.3"
std::string UcomVersion(uint32_t ucom);                  // "1.2.3"

}  // namespace tarvo::cli
