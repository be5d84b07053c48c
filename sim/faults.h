// SPDX-License-Identifier: GPL-3.0-or-later
// What a misbehaving converter does instead of answering plainly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo::sim {

enum class FaultKind {
    NoAnswer,        // the request is swallowed
    LateAnswer,      // the answer goes out after `delay`
    WrongSeqno,      // the echoed seqno has its top bit flipped
    ErrorFlag,       // byte 43 of the answer is set
    Unsolicited,     // a report with `responseId` goes out before the answer
    UnsolicitedAfter,  // a report with `responseId` and garbage fields goes out just after the answer
    ShortReport,     // the answer is cut to `length` bytes
    Unplug,          // the connection is closed instead of answering
};

struct Fault {
    FaultKind kind = FaultKind::NoAnswer;
    std::optional<uint8_t> command;      // only requests with this command code; any when empty
    int count = 1;                       // for the next N matching requests; -1: every one
    int skip = 0;                        // matching requests answered normally before the fault starts
    std::chrono::milliseconds delay{400};  // LateAnswer
    uint8_t responseId = 0;              // Unsolicited, UnsolicitedAfter
    bool echoSeqno = false;              // Unsolicited, UnsolicitedAfter: carry the request's seqno
    std::size_t length = 10;             // ShortReport
};

// Takes the fault that applies to a request with `command` off `faults`,
// counting it down; nullopt when none does.
std::optional<Fault> TakeFault(std::vector<Fault>& faults, uint8_t command);

// What goes to the tool for one request under `fault`.
struct Delivery {
    std::vector<std::vector<uint8_t>> now;  // sent at once, in order
    std::vector<uint8_t> late;              // sent after `delay` when not empty
    std::chrono::milliseconds delay{0};
    bool unplug = false;                    // the connection is closed instead
};
Delivery Deliver(const std::optional<Fault>& fault, std::vector<uint8_t> answer, uint8_t seqno);

}  // namespace tarvo::sim
