// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/release_watch.h"

#include "base/text.h"
#include "hid/virtual/virtual_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tarvo::device {

struct ReleaseWatch::Impl {
    Released released;
    Log log;
    int inotifyFd = -1;
    int wakeFd = -1;  // eventfd: Stop, or releases found by Hold waiting to be told
    std::thread thread;

    mutable std::mutex lock;
    bool stopping = false;
    std::map<std::string, int> watchOf;            // converter path -> watch descriptor
    std::map<int, std::set<std::string>> pathsOf;  // two paths may name one file
    std::set<std::string> unwatchable;             // logged once each
    struct Held {
        int uses = 0;
        bool changed = false;  // by this program: it read what came before
    };
    std::map<std::string, Held> held;              // this program's uses in progress
    std::set<std::string> changed;                 // told changed by another program, not let go yet
    std::vector<std::string> pending;              // releases heard, not yet told

    // What the kernel reports: a program that changed the converter touches the
    // file's times (Connection::Changed), then lets go: a hidraw node is closed
    // after writing, the lock file after reading.
    static bool Target(const std::string& path, std::string* file, uint32_t* mask)
    {
        struct stat st{};
        if (stat(path.c_str(), &st) != 0)
            return false;
        if (S_ISCHR(st.st_mode)) {
            *file = path;
            *mask = IN_ATTRIB | IN_CLOSE_WRITE;
            return true;
        }
        if (S_ISSOCK(st.st_mode)) {
            *file = tarvo::hid::VirtualTransport::UseLockPath(path);
            *mask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
            return true;
        }
        return false;
    }

    void Unwatch(const std::string& path)  // lock held
    {
        auto it = watchOf.find(path);
        if (it == watchOf.end())
            return;
        auto paths = pathsOf.find(it->second);
        if (paths != pathsOf.end()) {
            paths->second.erase(path);
            if (paths->second.empty()) {
                inotify_rm_watch(inotifyFd, it->second);
                pathsOf.erase(paths);
            }
        }
        changed.erase(path);
        watchOf.erase(it);
    }

    // Takes every event queued now. The kernel queues a close's event before
    // close() returns, so what Hold(false) drains holds this program's own.
    void Drain()  // lock held
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                at += static_cast<ssize_t>(sizeof event + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    // Events were lost: every converter may have changed.
                    for (auto& [path, wd] : watchOf) {
                        if (held.count(path) == 0)
                            Tell(path);
                    }
                    continue;
                }
                auto paths = pathsOf.find(event.wd);
                if (paths == pathsOf.end())
                    continue;
                if (event.mask & IN_IGNORED) {
                    // The file is gone (unplugged, its server ended): the kernel
                    // dropped the watch; the next Watch sets it again if it is back.
                    for (const std::string& path : paths->second) {
                        watchOf.erase(path);
                        changed.erase(path);
                    }
                    pathsOf.erase(paths);
                    continue;
                }
                for (const std::string& path : paths->second)
                    Heard(path, event.mask);
            }
        }
    }

    // Only a change then a release is told: a program that only read, as
    // another service does, changed nothing. A change is kept even while this
    // program waits for the converter: its wait may end before the release.
    void Heard(const std::string& path, uint32_t mask)  // lock held
    {
        if (mask & IN_ATTRIB)
            changed.insert(path);
        else if (held.count(path) == 0 && changed.erase(path))
            Tell(path);
    }

    void Tell(const std::string& path)  // lock held
    {
        if (std::find(pending.begin(), pending.end(), path) == pending.end())
            pending.push_back(path);
    }

    void Wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
    }

    void Run()
    {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            std::vector<std::string> told;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    return;
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = read(wakeFd, &count, sizeof count);
                Drain();
                told.swap(pending);
            }
            for (const std::string& path : told)
                released(path);
        }
    }
};

ReleaseWatch::ReleaseWatch(Released released, Log log) : m_impl(std::make_unique<Impl>())
{
    m_impl->released = std::move(released);
    m_impl->log = std::move(log);
}

ReleaseWatch::~ReleaseWatch()
{
    Stop();
}

void ReleaseWatch::Start()
{
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.inotifyFd >= 0 || d.stopping)
        return;
    d.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    d.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.inotifyFd < 0 || d.wakeFd < 0) {
        d.log(std::string("cannot watch converters for other programs' changes (") + std::strerror(errno) +
              "); they are seen at the next read");
        if (d.inotifyFd >= 0)
            close(d.inotifyFd);
        if (d.wakeFd >= 0)
            close(d.wakeFd);
        d.inotifyFd = d.wakeFd = -1;
        return;
    }
    try {
        d.thread = std::thread([&d] { d.Run(); });
    } catch (const std::system_error& e) {
        d.log(std::string("cannot watch converters for other programs' changes: ") + e.what());
        close(d.inotifyFd);
        close(d.wakeFd);
        d.inotifyFd = d.wakeFd = -1;
    }
}

void ReleaseWatch::Stop()
{
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.stopping)
            return;
        d.stopping = true;
        if (d.wakeFd >= 0)
            d.Wake();
    }
    if (d.thread.joinable())
        d.thread.join();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.inotifyFd >= 0)
        close(d.inotifyFd);  // drops every watch with it
    if (d.wakeFd >= 0)
        close(d.wakeFd);
    d.inotifyFd = d.wakeFd = -1;
    d.watchOf.clear();
    d.pathsOf.clear();
    d.changed.clear();
}

void ReleaseWatch::Watch(const std::vector<std::string>& paths)
{
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.inotifyFd < 0 || d.stopping)
        return;
    std::vector<std::string> gone;
    for (auto& [path, wd] : d.watchOf) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            gone.push_back(path);
    }
    for (const std::string& path : gone)
        d.Unwatch(path);
    std::erase_if(d.unwatchable,
                  [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) == paths.end(); });
    for (const std::string& path : paths) {
        if (d.watchOf.count(path) || d.watchOf.size() >= kMaxWatches)
            continue;
        std::string file;
        uint32_t mask = 0;
        if (!Impl::Target(path, &file, &mask))
            continue;  // gone since it was listed, or a kind with nothing to watch
        const int wd = inotify_add_watch(d.inotifyFd, file.c_str(), mask | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (d.unwatchable.insert(path).second)
                d.log("cannot watch " + tarvo::text::Printable(file) + " (" + std::strerror(errno) +
                      "): changes other programs make there are seen at the next read");
            continue;
        }
        d.unwatchable.erase(path);
        d.watchOf[path] = wd;
        d.pathsOf[wd].insert(path);
    }
}

void ReleaseWatch::Own(const std::string& path, OwnUse use)
{
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> guard(d.lock);
    if (use == OwnUse::Opening) {
        ++d.held[path].uses;
        return;
    }
    auto it = d.held.find(path);
    if (it == d.held.end())
        return;
    if (use == OwnUse::Changed) {
        it->second.changed = true;
        return;
    }
    // Our own events are queued by now (the kernel queues them before the
    // call returns): taken while the path still counts as held.
    const std::size_t before = d.pending.size();
    if (d.inotifyFd >= 0)
        d.Drain();
    if (it->second.changed)
        d.changed.erase(path);  // ours, or one our write read before it wrote
    if (--it->second.uses == 0)
        d.held.erase(it);
    if (d.pending.size() != before && d.wakeFd >= 0)
        d.Wake();
}

bool ReleaseWatch::Watching(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->watchOf.count(path) != 0;
}

std::size_t ReleaseWatch::Watches() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->pathsOf.size();
}

}  // namespace tarvo::device
