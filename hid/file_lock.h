// SPDX-License-Identifier: GPL-3.0-or-later
// An exclusive flock taken with a bounded wait, and who holds it: what the
// hidraw and virtual backends hold a converter with.
#pragma once

#include "hid/hid.h"

#include <chrono>
#include <string>

namespace tarvo::hid {

// flock(LOCK_EX) on `fd`, tried every kLockRetryPause until `wait` has passed.
// InUse names the holder where /proc/locks tells. A file system that keeps no
// locks counts as Held: there is nothing to share then.
LockResult LockExclusive(int fd, std::chrono::milliseconds wait);

// "pid 4242, tarvonctl" for the process that holds a flock on the file `fd`
// is open on; empty when that cannot be told.
std::string LockHolder(int fd);

}  // namespace tarvo::hid
