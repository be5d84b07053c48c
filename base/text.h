// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 <-> wide strings at the edges: device paths and serial numbers arrive as
// UTF-8 (or bytes), the device layer keeps them wide, the terminal wants UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::text {

// Invalid sequences become U+FFFD; never throws on bad input.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// A peer's string (a serial number, a path) for a terminal or a log: control
// characters, C1 controls and bidirectional overrides escaped (\x1b, \u202e),
// bytes that are not UTF-8 as U+FFFD.
std::string Printable(std::string_view text);
// A user's string, quoted for an error line: escaped as Printable, and '"' and '\' too.
std::string Quote(std::string_view text);

}  // namespace tarvo::text
