// SPDX-License-Identifier: GPL-3.0-or-later
// A Windows error code as text, e.g. "Access is denied. (error 5)"; `code` is a
// DWORD. Windows only.
#pragma once

#include <string>

namespace tarvo::base {

std::string SystemErrorText(unsigned long code);

}  // namespace tarvo::base
