// SPDX-License-Identifier: GPL-3.0-or-later
// Running a command on the chosen converters: each on a thread of its own, the
// converter open for the command's work only, the outputs printed in list
// order once all have ended. Internal to cli/.
#pragma once

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/platform.h"

#include "device/device.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo::cli {

// What one converter's run printed and how it ended.
struct Outcome {
    int code = kExitOk;
    std::string out;    // for stdout
    std::string err;    // notes and the device log, for stderr
    std::string error;  // the error line, without "tarvonctl: "
    Json doc;           // the --json result
    bool preset = false;  // doc is a preset (save -): printed as it is, for load to read
};

// Set once a stop signal arrives, for the commands that end early on it.
class StopFlag {
public:
    // `direct`: nobody else takes the signals; WaitFor waits for them itself.
    explicit StopFlag(bool direct) : m_direct(direct) {}
    bool IsSet()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_set;
    }
    void Set()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_set = true;
        }
        m_changed.notify_all();
    }
    // True when set within `timeout`.
    bool WaitFor(std::chrono::steady_clock::duration timeout)
    {
        if (m_direct) {
            if (!IsSet() && WaitForStop(timeout) == StopWait::Stopped)
                Set();
            return IsSet();
        }
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [this] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
    const bool m_direct;
};

// One converter of the list, as a command works on it.
struct Target {
    const CommonOptions& options;
    int index;
    std::shared_ptr<CDevice> device;
    Outcome& outcome;
    StopFlag& stop;

    Json DeviceJson() const;
    std::string Label() const;
};

// The converter open while it lives; closed (its LED stopped) on every way out,
// its log kept for stderr when asked for.
class Session {
public:
    // Throws Error: in use (after the wait), interrupted, or the open failed.
    explicit Session(Target& t);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CDevice& device() { return *m_target.device; }

private:
    void Finish();
    Target& m_target;
};

// {"index", "serial", "port", "path"}.
Json DeviceJson(int index, const CDevice& device);
// The device log, one printable line each.
std::string LogText(const CDevice& device);

using Op = std::function<void(Target&)>;
enum class Runs {
    OnEach,  // every converter chosen
    OnOne,   // one converter only: more, however named, is a usage error
};

// Runs `op` on each chosen converter at once, prints what each printed in list
// order and returns the worst exit code. `endsOnStop`: the command ends early on
// a stop signal itself, so the signal is no failure.
int RunOnConverters(const CommonOptions& o, const Op& op, bool endsOnStop = false, Runs runs = Runs::OnEach);

}  // namespace tarvo::cli
