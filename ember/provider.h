// SPDX-License-Identifier: GPL-3.0-or-later
// The converters' Ember+ tree served over TCP: one thread runs every connection
// (non-blocking sockets under poll) and holds the tree; converter work runs on
// the converters' own threads (device/serving.h) and comes back as events.
#pragma once

#include "device/serving.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo::ember {

struct ProviderOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 9000;  // 0: any free port (tests)
    bool readOnly = false;
    std::chrono::milliseconds interval{2000};
    std::chrono::milliseconds identify{5000};
    // A consumer silent this long is sent a keep-alive request, and closed when
    // it stays silent as long again.
    std::chrono::milliseconds keepAlive{10000};
    std::size_t maxConnections = 8;
    std::size_t maxMessage = 64 * 1024;  // bytes of one Glow message, and of one frame
    std::size_t maxDepth = 32;           // nested BER values one message may hold
    std::size_t maxRequests = 64;        // requests read from one message; the rest are passed over
    std::size_t maxOutput = 1024 * 1024;  // unsent bytes to one consumer before it is dropped
    std::size_t maxSubscriptions = 2048;  // paths one consumer may follow
    // The folder that keeps the converters' numbers across restarts; "": they last for the run.
    std::string stateDir;
};

class Provider {
public:
    using Log = std::function<void(const std::string&)>;
    Provider(ProviderOptions options, tarvo::device::Converters::MakeManager makeManager, Log log);
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Binds and listens; false with `error` set when it cannot.
    bool Listen(std::string* error);
    uint16_t Port() const;
    // The address bound, numeric ("0.0.0.0" for "0").
    std::string Address() const;
    // Serves until `stopFd` becomes readable (a signalfd, or a pipe in tests).
    void Run(int stopFd);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tarvo::ember
