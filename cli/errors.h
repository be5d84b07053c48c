// SPDX-License-Identifier: GPL-3.0-or-later
// How tarvonctl ends: one line on stderr and an exit code a script can test.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvo::cli {

// Exit codes; documented in docs/cli.md, so never renumber them.
enum ExitCode : int {
    kExitOk = 0,
    kExitDiffers = 1,       // check: a converter's settings differ from the preset
    kExitUsage = 2,         // bad arguments, names, values, words or preset files
    kExitNotFound = 3,      // no converter, or none matches --device
    kExitUsbDisabled = 4,   // rotary switch 1 is not at 9
    kExitFailed = 5,        // a converter command, or writing a file, failed
    kExitMismatch = 6,      // the word read back is not the word written
    kExitUnconfirmed = 7,   // the converter did not confirm a write, yet holds the new word
    kExitInUse = 8,         // another program held the converter for the whole --wait
    kExitInterrupted = 130, // SIGINT or SIGTERM arrived during a command
};

// Thrown inside the command layer; Run turns it into the line and the code.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

}  // namespace tarvo::cli
