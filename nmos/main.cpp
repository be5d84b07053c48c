// SPDX-License-Identifier: GPL-3.0-or-later
// tarvo-nmos: the converters on this machine as an NMOS node.
#include "device/device_manager.h"
#include "hid/diagnostics.h"
#include "nmos/server.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

void Say(const std::string& line)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::cerr << "tarvo-nmos: " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    // Options repeated take their last value: the unit's options may be overridden after them.
    CLI::App app{"Serves the Tarvo N3 A converters on this machine as an NMOS node "
                 "(Node API, and control of each converter over a WebSocket).",
                 "tarvo-nmos"};
    app.set_version_flag("--version", TARVO_VERSION);
    tarvo::nmos::ServerOptions o;
    int intervalMs = static_cast<int>(o.interval.count());
    int identifySeconds = static_cast<int>(o.identify.count() / 1000);
    int maxConnections = static_cast<int>(o.maxConnections);
    app.add_option("--listen", o.address, "The address to listen on (0.0.0.0 or :: for every interface)")
        ->capture_default_str()
        ->take_last()
        ->type_name("ADDRESS");
    app.add_option("--port", o.port, "The TCP port of the Node API and the control endpoints")
        ->capture_default_str()
        ->take_last();
    app.add_option("--hostname", o.hostname, "The node's host name (the machine's name unless given)")->take_last();
    app.add_option("--interval", intervalMs,
                   "Milliseconds between reads of the converters while a controller is subscribed")
        ->check(CLI::Range(100, 3600 * 1000))
        ->take_last()
        ->capture_default_str();
    app.add_option("--identify-seconds", identifySeconds, "How long identify blinks a converter's LED")
        ->check(CLI::Range(1, 600))
        ->capture_default_str()
        ->take_last();
    app.add_option("--max-connections", maxConnections, "HTTP and WebSocket connections served at once")
        ->check(CLI::Range(1, 1024))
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

    // Signals are taken by a thread of their own; held before any thread starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    tarvo::hid::SetDiagnosticSink([](std::string_view line) { Say(std::string(line)); });
    tarvo::nmos::Server server(o, [] { return std::make_unique<CDeviceManager>(); }, Say);
    std::string error;
    if (!server.Listen(&error)) {
        Say(error);
        return 1;
    }
    Say("serving the Node API on " + o.address + " port " + std::to_string(server.Port()) +
        "; IS-10 authorization is not implemented: anyone who reaches this port may change the converters' settings");
    std::thread signals([&server, stop] {
        int signal = 0;
        sigwait(&stop, &signal);
        server.Stop();
    });
    server.Run();
    // Run returns only after Stop, which only the signal thread calls.
    signals.join();
    Say("stopped");
    return 0;
}
