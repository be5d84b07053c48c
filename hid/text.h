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

}  // namespace tarvo::text
