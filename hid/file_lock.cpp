// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/file_lock.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace tarvo::hid {

LockResult LockExclusive(int fd, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return {};  // ENOLCK, EINVAL: a node that keeps no locks
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return {LockStatus::InUse, LockHolder(fd)};
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetryPause, deadline - now));
    }
}

std::string LockHolder(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return {};
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:1187 0 EOF"; waiters' lines start "1: ->".
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string ordinal, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> ordinal >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> file))
            continue;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &devMajor, &devMinor, &inode) != 3)
            continue;
        if (inode != st.st_ino || devMajor != major(st.st_dev) || devMinor != minor(st.st_dev) || pid <= 0)
            continue;
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
        // A name is the program's own choice: only printable ASCII reaches a message.
        std::string shown;
        for (const char c : name)
            shown += (c >= 0x20 && c < 0x7F) ? c : '?';
        return "pid " + std::to_string(pid) + (shown.empty() ? std::string() : ", " + shown);
    }
    return {};
}

}  // namespace tarvo::hid
