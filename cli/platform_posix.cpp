// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/platform.h"

#include "cli/errors.h"
#include "cli/preset.h"

#include "base/stop_signals.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo::cli {

namespace {

// SIGUSR1 only wakes the waiting thread (WakeStopWait).
constexpr int kWakeSignal = SIGUSR1;
pthread_t g_waiter;

}  // namespace

void BlockStopSignals()
{
    // Blocked before any thread starts, so every thread inherits it: the
    // signal waits until the converter is closed (or sigtimedwait takes it).
    sigset_t set = base::StopSignals();
    sigaddset(&set, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_waiter = pthread_self();
}

bool StopSignalPending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

StopWait WaitForStop(std::chrono::nanoseconds timeout)
{
    sigset_t wait = base::StopSignals();
    sigaddset(&wait, kWakeSignal);
    const auto ns = std::max<std::chrono::nanoseconds::rep>(timeout.count(), 0);
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&wait, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)
        return StopWait::Stopped;
    if (sig < 0 && errno != EINTR && errno != EAGAIN)
        return StopWait::Failed;
    return StopWait::TimedOut;
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void WakeStopWait()
{
    pthread_kill(g_waiter, kWakeSignal);
}

#if defined(__SANITIZE_THREAD__)
#define TARVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVO_THREAD_SANITIZER 1
#endif
#endif

void UseLightThreads()
{
#if defined(__GLIBC__) && !defined(TARVO_THREAD_SANITIZER)
    // 512 KiB is far above the deepest a command goes (nothing recurses on
    // outside input: the JSON parser keeps its own stack). ThreadSanitizer's
    // runtime refuses every thread (EINVAL) once the default attribute is set.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, 512 * 1024) == 0)
            pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    // The threads mostly wait for their converter; one heap lock between
    // them costs less than a heap each.
    mallopt(M_ARENA_MAX, 2);
#endif
}

std::tm LocalTime(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

namespace {

std::string Why()
{
    return std::strerror(errno);
}


}  // namespace

std::string ReadPresetFile(const std::string& path)
{
    // O_NONBLOCK so that a FIFO cannot hold the open; only regular files are read.
    base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.Get() < 0)
        throw Error(kExitUsage, "cannot open preset " + Quote(path) + ": " + Why());
    struct stat st {};
    if (::fstat(f.Get(), &st) != 0)
        throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why());
    if (!S_ISREG(st.st_mode))
        throw Error(kExitUsage, "preset " + Quote(path) + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxPresetBytes)
        throw Error(kExitUsage, "preset " + Quote(path) + " is larger than " + std::to_string(kMaxPresetBytes) +
                                    " bytes");
    std::string text;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(f.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why());
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > kMaxPresetBytes)
            throw Error(kExitUsage, "preset " + Quote(path) + " is larger than " +
                                        std::to_string(kMaxPresetBytes) + " bytes");
    }
    return text;
}

namespace {

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The links are followed here, not by the kernel, so its protected_symlinks
// rule is ours to keep: in a folder others may write to (sticky or not), a link
// is followed only when this user or the folder's owner made it. Otherwise
// anyone could point root's save at a file of root's.
void RefuseAnotherUsersLink(const std::string& path, const std::string& link, const struct stat& st)
{
    if (st.st_uid == ::geteuid())
        return;
    const std::string folder = FolderOf(link);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0)
        throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why());
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) == 0 || st.st_uid == dir.st_uid)
        return;
    throw Error(kExitFailed, "cannot write " + Quote(path) + ": " +
                                 (link == path ? std::string("it") : Quote(link)) +
                                 " is a symbolic link of another user in the shared folder " + Quote(folder) +
                                 ", which is not followed");
}

// Where a write to `path` must land: the end of its chain of symbolic links.
// Refuses what is neither a regular file nor absent (a device, a folder, a FIFO).
// `mode` gets the existing file's permissions, or stays as it was for a new one.
std::string WriteTarget(const std::string& path, mode_t* mode)
{
    constexpr int kMaxLinks = 40;  // as the kernel follows them (ELOOP)
    std::string target = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return target;  // a new file
            throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why());
        }
        if (S_ISREG(st.st_mode)) {
            *mode = st.st_mode & 07777;
            return target;
        }
        if (!S_ISLNK(st.st_mode))
            throw Error(kExitUsage, "cannot write " + Quote(path) + ": " +
                                        (target == path ? std::string("it") : Quote(target)) +
                                        " is not a regular file (use - for standard output)");
        if (hops == kMaxLinks)
            throw Error(kExitFailed, "cannot write " + Quote(path) + ": too many levels of symbolic links");
        RefuseAnotherUsersLink(path, target, st);
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size() - 1);
        if (n < 0)
            throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why());
        const std::string to(link.data(), static_cast<std::size_t>(n));
        if (!to.empty() && to[0] == '/') {
            target = to;
        } else {
            const std::size_t slash = target.find_last_of('/');
            target = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + to;
        }
    }
}

}  // namespace

void WriteFileAtomically(const std::string& requested, const std::string& text)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;  // a preset gets the usual mode, not mkstemp's owner-only one
    const std::string path = WriteTarget(requested, &mode);

    std::vector<char> dirBuf(path.begin(), path.end());
    dirBuf.push_back('\0');
    const std::string dir = ::dirname(dirBuf.data());
    std::vector<char> baseBuf(path.begin(), path.end());
    baseBuf.push_back('\0');
    const std::string base = ::basename(baseBuf.data());

    std::string tmp = dir + "/." + base + ".XXXXXX";
    std::vector<char> tmpBuf(tmp.begin(), tmp.end());
    tmpBuf.push_back('\0');
    base::UniqueFd f(::mkostemp(tmpBuf.data(), O_CLOEXEC));
    if (f.Get() < 0)
        throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why());
    tmp = tmpBuf.data();

    auto fail = [&](const char* what) {
        const std::string why = Why();
        ::unlink(tmp.c_str());
        throw Error(kExitFailed, std::string("cannot ") + what + " " + Quote(path) + ": " + why);
    };

    if (::fchmod(f.Get(), mode) != 0)
        fail("write");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(f.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.Get()) != 0)
        fail("write");
    // Closed here, where a failure to close is a failed write.
    if (::close(f.Release()) != 0)
        fail("write");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail("replace");
    // The rename itself reaches the disk only with the folder.
    base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.Get() >= 0)
        ::fsync(d.Get());
}

}  // namespace tarvo::cli
