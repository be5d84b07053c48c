// SPDX-License-Identifier: GPL-3.0-or-later
// tarvo-ember: the converters on this machine as an Ember+ provider.
#include "tarvo/release.h"
#include "base/stop_signals.h"
#include "device/device_manager.h"
#include "ember/provider.h"
#include "hid/diagnostics.h"

#include <CLI/CLI.hpp>

#include <netdb.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void Say(const std::string& line)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::cerr << "tarvo-ember: " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    // Options repeated take their last value: the unit's options may be overridden after them.
    CLI::App app{"Serves the Tarvo N3 A converters on this machine as an Ember+ provider (S101 over TCP).",
                 "tarvo-ember"};
    app.set_version_flag("--version", std::string("tarvo-ember ") + TARVO_VERSION);
    tarvo::ember::ProviderOptions o;
    int intervalMs = static_cast<int>(o.interval.count());
    int identifySeconds = static_cast<int>(o.identify.count() / 1000);
    int maxConnections = static_cast<int>(o.maxConnections);
    int keepAliveSeconds = static_cast<int>(o.keepAlive.count() / 1000);
    app.add_option("--listen", o.address, "The address to listen on (0.0.0.0 or :: for every interface)")
        ->capture_default_str()
        ->take_last()
        ->type_name("ADDRESS");
    app.add_option("--port", o.port, "The TCP port")->capture_default_str()->take_last();
    app.add_flag("--read-only", o.readOnly, "Refuse every set: consumers may only look");
    app.add_option("--interval", intervalMs,
                   "Milliseconds between looks for converters, and reads while a consumer is subscribed (a converter "
                   "watched for other programs' changes: every 4 s, or MS when longer)")
        ->check(CLI::Range(100, 3600 * 1000))
        ->take_last()
        ->capture_default_str();
    app.add_option("--identify-seconds", identifySeconds, "How long identify blinks a converter's LED")
        ->check(CLI::Range(1, 600))
        ->capture_default_str()
        ->take_last();
    app.add_option("--keep-alive-seconds", keepAliveSeconds,
                   "Seconds of silence after which a consumer is asked whether it is there; "
                   "one silent as long again is closed")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str()
        ->take_last();
    app.add_option("--state-dir", o.stateDir,
                   "The folder that keeps each converter's node number across restarts "
                   "(default: the unit's StateDirectory, $STATE_DIRECTORY; without either, numbers last for the run)")
        ->take_last()
        ->type_name("DIR");
    app.add_option("--max-connections", maxConnections, "Consumers served at once; more are refused")
        ->check(CLI::Range(1, 256))
        ->capture_default_str()
        ->take_last();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        Say(std::string(e.what()) + " (see --help)");
        return 2;
    }
    o.interval = std::chrono::milliseconds(intervalMs);
    o.identify = std::chrono::seconds(identifySeconds);
    o.maxConnections = static_cast<std::size_t>(maxConnections);
    o.keepAlive = std::chrono::seconds(keepAliveSeconds);
    if (o.stateDir.empty()) {
        // systemd lists the unit's state folders separated by ':'; the first is ours.
        if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs && *dirs) {
            o.stateDir = dirs;
            o.stateDir.erase(std::min(o.stateDir.find(':'), o.stateDir.size()));
        }
    }
    // A numeric address only: a name would cost a look-up, and could mean another address tomorrow.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* numeric = nullptr;
    if (getaddrinfo(o.address.c_str(), nullptr, &hints, &numeric) != 0) {
        Say("--listen: \"" + o.address + "\" is not a numeric IPv4 or IPv6 address (see --help)");
        return 2;
    }
    freeaddrinfo(numeric);

    // Signals are taken by a descriptor the serving loop watches; held before any thread starts.
    const sigset_t stop = tarvo::base::HoldStopSignals();
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stopFd < 0) {
        Say("cannot watch for signals");
        return 1;
    }
    tarvo::hid::SetDiagnosticSink([](std::string_view line) { Say(std::string(line)); });

    tarvo::ember::Provider provider(
        o, [] { return std::make_unique<CDeviceManager>(); }, Say);
    std::string error;
    if (!provider.Listen(&error)) {
        Say(error);
        return 1;
    }
    Say("serving Ember+ on " + provider.Address() + " port " + std::to_string(provider.Port()) +
        (o.readOnly ? " (read-only)" : "") + "; Ember+ has no authentication: anyone who reaches this port may " +
        (o.readOnly ? "read" : "change") + " the converters");
    provider.Run(stopFd);
    Say("stopped");
    close(stopFd);
    return 0;
}
