// SPDX-License-Identifier: GPL-3.0-or-later
// The node's edge: one TCP port serving the Node API (HTTP) and each converter's
// control endpoint (WebSocket), one thread, with the converters' work on theirs.
#pragma once

#include "device/serving.h"
#include "nmos/dnssd.h"
#include "nmos/tls.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CDeviceManager;

namespace tarvo::nmos {

struct ServerOptions {
    std::string address = "127.0.0.1";          // --listen: an address, an interface or a host name
    std::string advertise;                       // the one address or name advertised; chosen when empty
    uint16_t port = 8080;
    std::string hostname;                        // the node's; the machine's name when empty
    std::chrono::milliseconds interval{1000};    // reads while a controller is subscribed
    std::chrono::milliseconds identify{5000};    // how long identify blinks
    // HTTP and WebSocket together, overall and from one client address: three converters with
    // eleven controllers each, and their Node API requests, fit under either.
    std::size_t maxConnections = 256;
    std::size_t maxPerClient = 64;
    // A control connection with no command and no subscription for this long is closed; one
    // from which nothing comes, not even a pong to the pings sent after a quarter of it, after half.
    std::chrono::seconds idle{60};
    std::chrono::seconds request{10};            // to send a whole HTTP request (or wait between two)
    std::vector<std::string> allowedOrigins;     // a WebSocket's Origin, when it sends one; none: none allowed
    std::size_t maxMessage = 64 * 1024;          // bytes of one request or control message
    std::size_t maxQueued = 256;                 // messages waiting for a slow controller; more close it
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;  // and their bytes: one small command can ask for a megabyte
    bool registration = true;                    // keep the node in a registry
    bool mdns = true;                            // browse and announce through the machine's Avahi daemon
    bool peerToPeer = true;                      // announce _nmos-node._tcp while no registry holds the node
    std::vector<Registry> registries;            // given; found by DNS-SD when empty
    DnsSdOptions dnssd;                          // where unicast DNS-SD asks
    std::string stateDir;                        // where labels are kept; for the run only when empty
    // HTTPS and WSS when given, one chain per key type; plain HTTP then only on plainPort (0: none).
    std::vector<TlsChain> tlsChains;
    std::string tlsCa;                           // registries' certificates checked against it; the system's when empty
    uint16_t plainPort = 0;
    int hstsSeconds = 31536000;                  // Strict-Transport-Security over HTTPS; 0: not sent
};

class Server {
public:
    using Log = std::function<void(const std::string&)>;
    Server(ServerOptions options, tarvo::device::Converters::MakeManager makeManager, Log log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the certificates and binds the port (and the plain one); false with `error` when it cannot.
    bool Listen(std::string* error);
    uint16_t Port() const;
    uint16_t PlainPort() const;  // 0 when none
    // Where the node says it is reached (after Listen; followed while it runs).
    std::vector<std::string> Advertised() const;
    // Serves until Stop (from any thread, or a signal handler's thread).
    void Run();
    void Stop();
    // Reads the certificates, keys and CAs again for new connections; a file that does not
    // do is logged and those in use are kept. From any thread.
    void Reload();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace tarvo::nmos
