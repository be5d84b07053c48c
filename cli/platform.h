// SPDX-License-Identifier: GPL-3.0-or-later
// What the commands need of the operating system beyond the standard library:
// holding Ctrl-C until a converter is closed, and preset files. One
// implementation per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tarvo::cli {

// From here on Ctrl-C (SIGINT, SIGTERM, and SIGHUP of a dropped session) no
// longer ends the process; it is held for StopSignalPending and WaitForStop.
// Call on the main thread before any thread starts. A closed pipe no longer
// kills the process either: the write fails instead.
void BlockStopSignals();
bool StopSignalPending();

enum class StopWait { Stopped, TimedOut, Failed };
// Waits up to `timeout` for Ctrl-C, on the thread that called BlockStopSignals;
// Stopped takes it (it is no longer pending). WakeStopWait (from any thread)
// ends the wait early as TimedOut.
StopWait WaitForStop(std::chrono::nanoseconds timeout);
void WakeStopWait();
// A write to a closed pipe fails (EPIPE) instead of killing the process.
void IgnoreBrokenPipe();

// Threads started from here on get a small stack and share the allocator's
// arenas. With --all each converter has two threads of its own, and on two
// processors creating and tearing down 8 MiB stacks and a heap per thread was
// the largest part of the processor time for each converter. Call before any
// thread starts.
void UseLightThreads();

// `t` in the local time zone.
std::tm LocalTime(std::time_t t);

// The whole preset file, at most kMaxPresetBytes; only regular files are read.
// Throws Error(kExitUsage) naming the path and the cause.
std::string ReadPresetFile(const std::string& path);

}  // namespace tarvo::cli
