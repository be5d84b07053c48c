// SPDX-License-Identifier: GPL-3.0-or-later
// Why the last thing asked of a converter failed, kept as data beside the log
// lines, so that every front end can tell its user in words they can act on.
#pragma once

#include <string>

namespace tarvo::device {

enum class FailureKind {
    None,
    Unsupported,   // not the supported product: nothing was sent
    NotSent,       // the request could not be handed to the system
    NoAnswer,      // no answer (or only another command's) within the command time-out
    Refused,       // the converter answered with its error flag set
    WriteProtect,  // write protect could not be confirmed set again after a write
    TooShort,      // the converter's reports are too short for the protocol
    OpenFailed,    // the system would not open it
    InUse,         // another program holds it
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string command;  // the command that failed ("IICRe"); empty for an open
    std::string reason;   // the system's own words, where it gave any ("Permission denied")
};

// "the converter did not answer reading the USB-control state within 300 ms":
// the failure as a user reads it; empty for FailureKind::None.
std::string CauseText(const Failure& failure);

// " (the cause)" to end a message with, or nothing without one; escaped and
// bounded, as a peer's words (a virtual converter's, the system's) may be in it.
std::string Because(const Failure& failure);

}  // namespace tarvo::device
