// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog templates of res/dialogs.h as resource-script text, the form
// windres compiles into the Windows program (res/dialogs.rc holds its output).
#pragma once

#include <string>

namespace tarvo::res {

// Every template, in identifier order, each under its LANGUAGE statement. UTF-8.
std::string DialogScript();

}  // namespace tarvo::res
