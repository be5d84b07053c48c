// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a settings word as every front end must: under the write-protect
// sequence, then reading it back, so that what the user hears is what the
// converter holds.
#pragma once

#include <cstdint>
#include <string>

class CDevice;

namespace tarvo::device {

struct VerifiedWrite {
    enum class Result {
        Confirmed,         // written, and read back as written
        Unconfirmed,       // the converter did not confirm the write, yet holds the new word
        ProtectNotRestored,  // it holds the new word, but write protect could not be confirmed set again
        Unchanged,         // the write failed; the converter still holds the old word
        Unknown,           // the write failed and what the converter holds could not be read
        Other,             // the write failed and the converter holds neither word
        ReadBackFailed,    // written, but the word could not be read back
        ReadBackMismatch,  // written, but another word was read back
    };
    Result result = Result::Unknown;
    uint32_t now = 0;    // the word the converter holds, where it was read
    std::wstring cause;  // the newest "Error: ..." line of the device log at the failure; may be empty
};

// Writes `next` over `current` (the word just read from the open converter) and
// reads it back. The converter must be open and USB control enabled.
VerifiedWrite WriteSettingsVerified(CDevice& device, uint32_t current, uint32_t next);

}  // namespace tarvo::device
