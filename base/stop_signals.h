// SPDX-License-Identifier: GPL-3.0-or-later
// The signals that stop a program. A serving program holds them so that one
// thread or descriptor takes them, before any thread starts, so that every
// thread inherits the mask; a write to a peer that went away is then an error
// to handle, not a SIGPIPE.
#pragma once

#include <signal.h>

namespace tarvo::base {

// SIGINT, SIGTERM and SIGHUP: what a user or the service manager sends to stop.
sigset_t StopSignals();
// The same, held in the calling thread, with SIGPIPE ignored; call before any thread starts.
sigset_t HoldStopSignals();

}  // namespace tarvo::base
