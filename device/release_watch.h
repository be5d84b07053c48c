// SPDX-License-Identifier: GPL-3.0-or-later
// Hears at once when another program has changed a converter and let go of
// it, so that what it changed is read then instead of at the next poll. Linux
// watches the hidraw node or a virtual converter's lock file beside its socket:
// a writer touches its times (hid::Connection::Changed), then closes it. Only
// what the converter changes by itself (its rotary switch) waits for the poll.
// Elsewhere it hears nothing and polling alone serves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::device {

// This program's own use of a converter, as CDevice tells it: before it opens
// any handle, each time it may have changed the converter, after it let go of
// every handle (an Open that failed included).
enum class OwnUse { Opening, Changed, Closed };

class ReleaseWatch {
public:
    // Called on the watch's own thread, with the path the converter was found at.
    using Released = std::function<void(const std::string& path)>;
    using Log = std::function<void(const std::string&)>;

    // Converters watched at most; more are left to polling.
    static constexpr std::size_t kMaxWatches = 64;

    ReleaseWatch(Released released, Log log);
    ~ReleaseWatch();  // Stop
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    void Start();
    void Stop();  // no Released call runs or starts afterwards

    // The converters to watch, by path; replaces the set given before. A path
    // whose file cannot be watched is logged once and left to polling.
    void Watch(const std::vector<std::string>& paths);
    // This program's own use of the converter at `path`: its own changes and
    // closes are never reported, nor another program's closes while this one
    // opens it or holds it (it reads afresh then anyway). A change another
    // program made while this one was waiting for it is reported at its release.
    void Own(const std::string& path, OwnUse use);

    // Whether the converter at `path` is watched now.
    bool Watching(const std::string& path) const;
    // Files watched now (kernel watches held), for tests.
    std::size_t Watches() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tarvo::device
