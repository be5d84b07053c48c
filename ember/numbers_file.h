// SPDX-License-Identifier: GPL-3.0-or-later
// The converters' numbers kept in the provider's state folder (the unit's
// StateDirectory, or --state-dir), in converter-numbers.json.
#pragma once

#include "ember/numbers.h"

#include <string>

namespace tarvo::ember {

inline constexpr const char* kNumbersFile = "converter-numbers.json";

struct LoadedNumbers {
    Numbers numbers;
    // Whether the table may be written back: false when the file was refused
    // (it is then left as it is, for someone to look at) or the folder cannot be used.
    bool keep = false;
    std::string note;  // what happened, for the log
};

// A file that is not a regular file, not this user's, writable by others, too
// long or not such a table is refused: the numbers then last for this run only.
LoadedNumbers LoadNumbers(const std::string& folder);
// Written whole or not at all: a temporary file beside it, synced, renamed over it.
bool SaveNumbers(const std::string& folder, const Numbers& numbers, std::string* error);

}  // namespace tarvo::ember
