// SPDX-License-Identifier: GPL-3.0-or-later
// tarvo-uhid SOCKET [--unplug-after MS] [--replug-after MS]
//
// Plugs the virtual converter served on SOCKET (`tarvonctl simulate`, with any
// of its faults) into the kernel through /dev/uhid, and unplugs it again on
// SIGUSR1 or a timer; SIGUSR2 or a timer plugs it in again, as a new device.
// SIGTERM, SIGINT and SIGHUP unplug it and end the program. Each change is one
// line on stdout ("[1765870000.123] plugged in: /dev/hidraw0 (serial VC0001)",
// "[1765870001.456] unplugged").
#include "tests/kernel/uhid_converter.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <ctime>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using tarvo::kernel::UhidConverter;

// A node that does not show up in this long will not.
constexpr std::chrono::seconds kNodeTimeout{10};

// Each line starts with the wall-clock time in seconds, so that a script can
// tell how long after an unplug a program ended.
void Say(const std::string& line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("[%lld.%03ld] %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000, line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Usage(const char* problem)
{
    std::fprintf(stderr, "tarvo-uhid: %s\nusage: tarvo-uhid SOCKET [--unplug-after MS] [--replug-after MS]\n", problem);
    std::exit(2);
}

long Milliseconds(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || value <= 0 || value > 24L * 3600 * 1000)
        Usage("a time is a whole number of milliseconds above 0");
    return value;
}

// 0 disarms the timer.
void Arm(int timer, long ms)
{
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = (ms % 1000) * 1000000;
    timerfd_settime(timer, 0, &when, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    long unplugAfter = 0;
    long replugAfter = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--unplug-after" && i + 1 < argc)
            unplugAfter = Milliseconds(argv[++i]);
        else if (arg == "--replug-after" && i + 1 < argc)
            replugAfter = Milliseconds(argv[++i]);
        else if (socketPath.empty() && arg.rfind("--", 0) != 0)
            socketPath = arg;
        else
            Usage(("unexpected argument " + arg).c_str());
    }
    if (socketPath.empty())
        Usage("no socket named");

    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    const int unplugTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int replugTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (signals < 0 || unplugTimer < 0 || replugTimer < 0) {
        std::perror("tarvo-uhid");
        return 1;
    }

    std::unique_ptr<UhidConverter> plugged;
    int plugs = 0;
    auto plug = [&] {
        if (plugged)
            return;
        std::string error;
        const int fd = tarvo::kernel::ConnectVirtualConverter(socketPath, &error);
        if (fd >= 0)
            plugged = UhidConverter::Plug(fd, "tarvo-uhid/" + std::to_string(getpid()) + "/" + std::to_string(++plugs), &error);
        if (!plugged) {
            Say("not plugged in: " + error);
            return;
        }
        const std::string node = plugged->WaitForNode(kNodeTimeout);
        Say("plugged in: " + (node.empty() ? std::string("no hidraw node") : node) + " (serial " + plugged->Serial() + ")");
        if (unplugAfter > 0)
            Arm(unplugTimer, unplugAfter);
    };
    auto unplug = [&](const char* why) {
        if (!plugged)
            return;
        plugged.reset();
        Arm(unplugTimer, 0);  // disarmed: it was meant for the device just gone
        Say(std::string("unplugged") + why);
        if (replugAfter > 0)
            Arm(replugTimer, replugAfter);
    };

    plug();
    for (;;) {
        pollfd fds[4] = {{signals, POLLIN, 0}, {unplugTimer, POLLIN, 0}, {replugTimer, POLLIN, 0},
                         {plugged ? plugged->GoneFd() : -1, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0)
            continue;
        uint64_t expirations = 0;
        if (fds[1].revents != 0 && read(unplugTimer, &expirations, sizeof expirations) > 0)
            unplug("");
        if (fds[2].revents != 0 && read(replugTimer, &expirations, sizeof expirations) > 0)
            plug();
        if (fds[3].revents != 0)
            unplug(" (the converter closed its connection)");
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            if (info.ssi_signo == SIGUSR1) {
                unplug("");
            } else if (info.ssi_signo == SIGUSR2) {
                plug();
            } else {
                unplug("");
                return 0;
            }
        }
    }
}
