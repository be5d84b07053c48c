// SPDX-License-Identifier: GPL-3.0-or-later
// The signals that stop a serving program (SIGINT, SIGTERM, SIGHUP), held so
// that one thread or descriptor takes them; call before any thread starts, so
// that every thread inherits the mask. A write to a peer that went away is an
// error to handle, not a SIGPIPE.
#pragma once

#include <signal.h>

namespace tarvo::base {

sigset_t HoldStopSignals();

}  // namespace tarvo::base
