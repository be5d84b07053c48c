// SPDX-License-Identifier: GPL-3.0-or-later
// Everything tarvonctl prints on stdout goes through here, so that a failed
// write (a full disk, a closed pipe) is noticed and becomes an error.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarvo::cli {

using Json = nlohmann::ordered_json;

// Writes and flushes; the first failure is kept for OutputError.
void Out(std::string_view text);
// Why a write to stdout failed ("No space left on device"); empty when none did.
std::string OutputError();

// A document as printed: text that is not UTF-8 becomes U+FFFD, and everything
// outside ASCII is escaped, so no device or file text can steer a terminal.
std::string JsonText(const Json& doc, int indent = 2);

// An error or note line for stderr, cut to a bounded length.
std::string BoundedLine(std::string line);

// Writes one line and its newline to stderr in one piece, so that lines from
// several converters' threads never run into each other.
void ErrLine(std::string_view line);

}  // namespace tarvo::cli
