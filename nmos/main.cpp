// SPDX-License-Identifier: GPL-3.0-or-later
// tarvo-nmos: the converters on this machine as an NMOS node.
#include "tarvo/release.h"
#include "base/stop_signals.h"
#include "device/device_manager.h"
#include "hid/diagnostics.h"
#include "nmos/addresses.h"
#include "nmos/server.h"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <netdb.h>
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
    app.set_version_flag("--version", std::string("tarvo-nmos ") + TARVO_VERSION);
    tarvo::nmos::ServerOptions o;
    int intervalMs = static_cast<int>(o.interval.count());
    int identifySeconds = static_cast<int>(o.identify.count() / 1000);
    int maxConnections = static_cast<int>(o.maxConnections);
    int maxPerClient = static_cast<int>(o.maxPerClient);
    int idleSeconds = static_cast<int>(o.idle.count());
    int requestSeconds = static_cast<int>(o.request.count());
    app.add_option("--listen", o.address,
                   "Where to listen: an address (0.0.0.0 for every IPv4 address, :: for every address), an "
                   "interface's name (its addresses), or a host name (the first address it resolves to)")
        ->capture_default_str()
        ->take_last()
        ->type_name("ADDRESS|INTERFACE|NAME");
    app.add_option("--advertise", o.advertise,
                   "The one address or host name controllers are told to reach the node at. Without it, each "
                   "address the node listens on, followed as they come and go")
        ->take_last()
        ->type_name("ADDRESS|NAME")
        ->check([](const std::string& text) {
            return tarvo::nmos::Advertisable(text) ? std::string()
                                                   : "\"" + text + "\" is neither a numeric address (not 0.0.0.0 "
                                                     "or ::) nor a host name";
        });
    app.add_option("--port", o.port, "The TCP port of the Node API and the control endpoints")
        ->capture_default_str()
        ->take_last();
    app.add_option("--hostname", o.hostname, "The node's host name (the machine's name unless given)")->take_last();
    app.add_option("--interval", intervalMs,
                   "Milliseconds between looks for converters, and reads while a controller is subscribed (a converter "
                   "watched for other programs' changes: every 4 s, or MS when longer)")
        ->check(CLI::Range(100, 3600 * 1000))
        ->take_last()
        ->capture_default_str();
    app.add_option("--identify-seconds", identifySeconds, "How long identify blinks a converter's LED")
        ->check(CLI::Range(1, 600))
        ->capture_default_str()
        ->take_last();
    app.add_option("--max-connections", maxConnections, "HTTP and WebSocket connections served at once")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str()
        ->take_last();
    app.add_option("--max-per-client", maxPerClient, "HTTP and WebSocket connections served at once from one address")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str()
        ->take_last();
    app.add_option("--idle-seconds", idleSeconds,
                   "A control connection that sends no command and holds no subscription this long is closed; "
                   "one that sends nothing, not even a pong to the node's pings, half this long")
        ->check(CLI::Range(4, 24 * 3600))
        ->capture_default_str()
        ->take_last();
    app.add_option("--request-seconds", requestSeconds,
                   "An HTTP request (headers and body) must arrive within this, and a kept-alive connection "
                   "sends its next one within this")
        ->check(CLI::Range(1, 600))
        ->capture_default_str()
        ->take_last();
    std::vector<std::string> origins;
    app.add_option("--allow-origin", origins,
                   "A web page's origin (scheme://host[:port]) allowed to open control connections; repeatable. "
                   "Connections that send no Origin (controllers), or the node's own, are allowed; others are refused. "
                   "null (what sandboxed pages and local files send) only where no browser here opens untrusted pages")
        ->type_name("ORIGIN");
    std::vector<std::string> registries;
    app.add_option("--registry", registries,
                   "A registry's Registration API as http://ADDRESS:PORT, or with TLS https://NAME:PORT (NAME "
                   "resolved at start and checked against its certificate), in order of preference; repeatable. "
                   "Without it, registries are found by DNS-SD (_nmos-register._tcp)")
        ->type_name("URL");
    std::vector<std::string> dnsServers, dnsDomains;
    auto* dnsServer = app.add_option("--dns-server", dnsServers,
                                     "A DNS server for unicast DNS-SD, as ADDRESS or ADDRESS:PORT ([ADDRESS]:PORT "
                                     "for IPv6), in order; repeatable. Without it, those of /etc/resolv.conf")
                          ->type_name("ADDRESS[:PORT]")
                          ->excludes("--registry");
    auto* dnsDomain = app.add_option("--dns-domain", dnsDomains,
                                     "A domain to browse for registries by unicast DNS-SD; repeatable. Without it, "
                                     "the search domains of /etc/resolv.conf")
                          ->type_name("NAME")
                          ->excludes("--registry");
    app.add_option("--state-dir", o.stateDir,
                   "A directory where the labels given to each converter are kept across restarts (the unit's "
                   "StateDirectory= unless given). Without either they last for the run")
        ->take_last()
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    std::vector<std::string> certificates, keys;
    app.add_option("--tls-certificate", certificates,
                   "A PEM file: the node's certificate, then the chain to the CA. Given, the Node API and the "
                   "control endpoints are served over HTTPS and WSS only; repeatable, with --tls-key, once per "
                   "key type (RSA and ECDSA: the client's cipher suites choose)")
        ->type_name("FILE");
    app.add_option("--tls-key", keys,
                   "A PEM file: the unencrypted private key of the --tls-certificate in the same place")
        ->type_name("FILE");
    app.add_option("--tls-ca", o.tlsCa,
                   "A PEM bundle of the CAs a registry's certificate must come from (the system's trusted CAs "
                   "unless given)")
        ->take_last()
        ->type_name("FILE");
    int plainPort = 0;
    app.add_option("--plain-port", plainPort,
                   "With TLS, also serve plain HTTP and WebSocket on this port (not advertised); without it, none")
        ->check(CLI::Range(1, 65535))
        ->take_last();
    app.add_option("--hsts-seconds", o.hstsSeconds,
                   "The max-age of the Strict-Transport-Security header sent over HTTPS; 0 sends none")
        ->check(CLI::Range(0, 1000000000))
        ->capture_default_str()
        ->take_last();
    bool noRegistration = false;
    app.add_flag("--no-registration", noRegistration, "Register with no registry (and ask DNS-SD for none)")
        ->excludes("--registry")
        ->excludes(dnsServer)
        ->excludes(dnsDomain);
    bool noMdns = false, noPeerToPeer = false;
    app.add_flag("--no-mdns", noMdns,
                 "Ask the machine's Avahi daemon for nothing: no registries found by multicast DNS-SD, no "
                 "announcement");
    app.add_flag("--no-peer-to-peer", noPeerToPeer,
                 "Do not announce the node (_nmos-node._tcp) while no registry holds it");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        Say(std::string(e.what()) + " (see --help)");
        return 2;
    }
    if (o.stateDir.empty()) {
        // systemd may give several, separated by ':'; ours is the first.
        const char* state = std::getenv("STATE_DIRECTORY");
        o.stateDir = state ? std::string(state).substr(0, std::string(state).find(':')) : std::string();
    }
    o.interval = std::chrono::milliseconds(intervalMs);
    o.identify = std::chrono::seconds(identifySeconds);
    o.maxConnections = static_cast<std::size_t>(maxConnections);
    o.maxPerClient = static_cast<std::size_t>(maxPerClient);
    o.idle = std::chrono::seconds(idleSeconds);
    o.request = std::chrono::seconds(requestSeconds);
    for (std::string origin : origins) {
        while (!origin.empty() && origin.back() == '/')
            origin.pop_back();
        // What sandboxed pages and local files send: only where the operator says so (a test tool sends it).
        if (origin == "null") {
            o.allowedOrigins.push_back(origin);
            continue;
        }
        const std::size_t scheme = origin.find("://");
        const bool valid = scheme != std::string::npos && scheme > 0 && origin.size() > scheme + 3 &&
                           origin.find('/', scheme + 3) == std::string::npos &&
                           std::none_of(origin.begin(), origin.end(),
                                        [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); });
        if (!valid) {
            Say("--allow-origin: \"" + origin + "\" is not scheme://host[:port] (see --help)");
            return 2;
        }
        o.allowedOrigins.push_back(origin);
    }
    if (certificates.size() != keys.size()) {
        Say("--tls-certificate and --tls-key: each certificate needs its key (" + std::to_string(certificates.size()) +
            " certificates, " + std::to_string(keys.size()) + " keys; see --help)");
        return 2;
    }
    for (std::size_t i = 0; i < certificates.size(); ++i)
        o.tlsChains.push_back({certificates[i], keys[i]});
    const bool tls = !o.tlsChains.empty();
    if (!tls && (plainPort != 0 || !o.tlsCa.empty())) {
        Say(std::string(plainPort != 0 ? "--plain-port" : "--tls-ca") + " needs --tls-certificate (see --help)");
        return 2;
    }
    o.plainPort = static_cast<uint16_t>(plainPort);
    o.registration = !noRegistration;
    o.mdns = !noMdns;
    o.peerToPeer = !noPeerToPeer;
    int priority = 0;
    for (const std::string& url : registries) {
        // http://ADDRESS:PORT with a numeric address: a name would cost a look-up on every heartbeat.
        // Over TLS the name is what the certificate is checked against, so it is taken and resolved once.
        const bool secure = url.rfind("https://", 0) == 0;
        const std::string scheme = secure ? "https://" : "http://";
        if (secure != tls) {
            Say("--registry: \"" + url + "\": " +
                (tls ? "with --tls-certificate the node registers only over HTTPS (https://NAME:PORT)"
                     : "an HTTPS registry needs the node to have TLS (--tls-certificate)"));
            return 2;
        }
        std::string rest = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : std::string();
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        const std::size_t colon = rest.rfind(':');
        boost::system::error_code bad;
        const std::string host = colon == std::string::npos ? std::string() : rest.substr(0, colon);
        std::string address = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        boost::asio::ip::make_address(address, bad);
        std::string name;
        if (bad && secure && !address.empty() && address.find_first_of("/[]@") == std::string::npos) {
            // IPv4 where the name has both, as for registries found by DNS-SD.
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_family = AF_INET;
            addrinfo* found = nullptr;
            if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0) {
                found = nullptr;
                hints.ai_family = AF_UNSPEC;
                if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0)
                    found = nullptr;
            }
            if (found) {
                char text[NI_MAXHOST];
                if (getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                                NI_NUMERICHOST) == 0) {
                    name = address;
                    address = text;
                    bad = {};
                }
                freeaddrinfo(found);
            } else {
                Say("--registry: \"" + url + "\": cannot resolve " + address);
                return 2;
            }
        }
        int port = 0;
        try {
            port = colon == std::string::npos ? 0 : std::stoi(rest.substr(colon + 1));
        } catch (const std::exception&) {
            port = 0;
        }
        if (bad || port <= 0 || port > 65535) {
            Say("--registry: \"" + url + "\" is not " +
                (secure ? "https://NAME:PORT" : "http://ADDRESS:PORT with a numeric address") + " (see --help)");
            return 2;
        }
        o.registries.push_back({address, static_cast<uint16_t>(port), priority++, secure, name});
    }
    for (const std::string& text : dnsServers) {
        const auto server = tarvo::nmos::ParseDnsServer(text);
        if (!server) {
            Say("--dns-server: \"" + text + "\" is not ADDRESS, ADDRESS:PORT or [ADDRESS]:PORT with a numeric "
                "address (see --help)");
            return 2;
        }
        o.dnssd.servers.push_back(*server);
    }
    for (std::string domain : dnsDomains) {
        while (!domain.empty() && domain.back() == '.')
            domain.pop_back();
        std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t longest = 0;
        for (std::size_t start = 0; start <= domain.size();) {
            const std::size_t dot = std::min(domain.find('.', start), domain.size());
            longest = std::max(longest, dot - start);
            start = dot + 1;
        }
        const bool valid = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
                           domain.find("..") == std::string::npos && longest <= 63 &&
                           std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
                               return std::isalnum(c) || c == '-' || c == '.' || c == '_';
                           });
        if (!valid) {
            Say("--dns-domain: \"" + domain + "\" is not a DNS domain name (see --help)");
            return 2;
        }
        o.dnssd.domains.push_back(domain);
    }

    // Signals are taken by a thread of their own; held before any thread starts.
    const sigset_t stop = tarvo::base::HoldStopSignals();

    tarvo::hid::SetDiagnosticSink([](std::string_view line) { Say(std::string(line)); });
    tarvo::nmos::Server server(o, [] { return std::make_unique<CDeviceManager>(); }, Say);
    std::string error;
    if (!server.Listen(&error)) {
        Say(error);
        return 1;
    }
    std::string advertised;
    for (const std::string& host : server.Advertised())
        advertised += (advertised.empty() ? "" : ", ") + host;
    Say("serving the Node API " + std::string(tls ? "over HTTPS" : "over plain HTTP") + " on " + o.address + " port " +
        std::to_string(server.Port()) + " (advertised at " + advertised + ")" +
        (server.PlainPort() ? "; plain HTTP too on port " + std::to_string(server.PlainPort()) + " (--plain-port)"
                            : std::string()) +
        "; IS-10 authorization is not implemented: anyone who reaches this port may change the converters' settings");
    Say(o.stateDir.empty() ? std::string("labels given to the converters last for this run (no --state-dir or "
                                         "StateDirectory=)")
                           : "labels given to the converters are kept in " + o.stateDir);
    // With TLS, SIGHUP reads the certificates again; otherwise it stops, as SIGINT and SIGTERM do.
    std::thread signals([&server, stop, tls] {
        int signal = 0;
        while (sigwait(&stop, &signal) == 0 && signal == SIGHUP && tls)
            server.Reload();
        server.Stop();
    });
    server.Run();
    // Run returns only after Stop, which only the signal thread calls.
    signals.join();
    Say("stopped");
    return 0;
}
