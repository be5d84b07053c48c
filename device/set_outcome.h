// SPDX-License-Identifier: GPL-3.0-or-later
// What became of a change of settings: one outcome that the verified write
// fills, the set flow completes and every front end reads (the CLI's exit
// codes, the services' answers), so that no layer maps it to another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::device {

enum class SetKind {
    Written,             // written, and read back as written
    Unconfirmed,         // the converter did not confirm the write, yet holds the new word
    ProtectNotRestored,  // it holds the new word; write protect could not be confirmed set again
    NoChange,            // it already held the wanted settings: nothing was written
    DryRun,              // a change was wanted; only shown
    UsbStateUnreadable,  // nothing was written
    UsbDisabled,         // nothing was written
    ReadFailed,          // the word could not be read: nothing was written
    WriteFailed,         // the write failed; the converter still holds the old word
    WriteFailedUnknown,  // the write failed, and what the converter holds could not be read
    WriteLeftOther,      // the write failed, and the converter holds neither word
    ReadBackFailed,      // written, but the word could not be read back
    ReadBackMismatch,    // written, but another word was read back
};

struct SetOutcome {
    SetKind kind = SetKind::ReadFailed;
    bool read = false;       // oldWord and newWord are known (also for a dry run with UsbDisabled)
    // With NoChange: write protect was found released (an earlier restore that
    // went unconfirmed) and is set again.
    bool protectSetAgain = false;
    uint32_t oldWord = 0;    // as read before the change
    uint32_t newWord = 0;    // oldWord with the changes merged
    bool nowKnown = false;   // nowWord was read after the write
    uint32_t nowWord = 0;    // what the converter holds after the write, where read
    bool written = false;    // a write was sent
    bool confirmed = false;  // the converter confirmed it
    std::optional<uint8_t> usbState;  // the USB-control byte as read at the start, where read
    std::string cause;       // why it failed, in words a user can act on; may be empty
};

// The converter holds the wanted settings (written, unconfirmed yet read back, or unchanged).
bool HoldsWanted(SetKind kind);

// The outcome as one sentence, from the one table of outcome messages
// ("Succeeded to write settings.", "Failed to write settings. ... The converter
// still holds 0x050499A9."); the cause is named where there is one.
std::string OutcomeMessage(const SetOutcome& outcome);

}  // namespace tarvo::device
