// SPDX-License-Identifier: GPL-3.0-or-later
// A virtual converter: the firmware model (sim/model.h) with faults to inject
// (sim/faults.h), serving the report protocol over a SOCK_SEQPACKET socket.
#pragma once

#include "tarvo/release.h"
#include "sim/faults.h"
#include "sim/model.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::sim {

// How the converter shows itself in its info packet.
struct Identity {
    uint16_t vendorId = 0;               // 0: the tool's VendorId
    uint16_t productId = TARVO_PRODUCT_ID;
    std::optional<std::string> serial = "VC0001";  // UTF-8; absent when nullopt
    std::optional<std::string> port;     // where it claims to be plugged in; absent when nullopt
    std::vector<uint8_t> reportDescriptor;          // empty: a vendor-defined 64-byte in/out descriptor
    std::optional<std::string> rawInfo;  // when set, sent instead of the info packet (for bad-input tests)
};

// One request as the converter received it.
struct ReceivedFrame {
    std::vector<uint8_t> bytes;          // as sent, byte 0 the report ID
    std::chrono::steady_clock::time_point when;
};

class VirtualConverter {
public:
    // The requests kept for Frames(), newest last; older ones are dropped.
    static constexpr std::size_t kMaxRecordedFrames = 1024;
    // Connections served at once; one more is closed as soon as it is accepted.
    static constexpr std::size_t kMaxConnections = 16;

    explicit VirtualConverter(Identity identity = {}, State state = {});
    ~VirtualConverter();  // stops serving and joins its threads
    VirtualConverter(const VirtualConverter&) = delete;
    VirtualConverter& operator=(const VirtualConverter&) = delete;

    // Listens on `path` (created owner-only; a stale socket there is replaced, any
    // other file refused) and serves each connection on a thread of its own,
    // several at once. Every answer goes to every open connection, as a hidraw
    // node hands each input report to every open handle; `path` + ".use" is the
    // file the tools lock while one of them uses the converter. False, with `error` set, when the socket cannot be made.
    bool Listen(const std::string& path, std::string* error = nullptr);
    // Models the converter's full-speed interrupt endpoint: an answer goes out at
    // the next 1 ms bus frame, `processing` after its start. nullopt: at once.
    void SetLatency(std::optional<std::chrono::microseconds> processing);
    // Serves one already-connected socket (one end of a socketpair) on a thread; takes ownership.
    void ServeConnection(int fd);
    // Closes the listening socket and every connection: the converter is unplugged.
    // Listen or ServeConnection may plug it in again. Not from the observer or log sink.
    void Stop();
    const std::string& Path() const;

    State GetState() const;
    void SetState(const State& state);
    template <typename F> void Update(F&& change) { UpdateWith(std::function<void(State&)>(std::forward<F>(change))); }

    void InjectFault(const Fault& fault);
    void ClearFaults();

    bool LedBlinking() const;
    std::vector<ReceivedFrame> Frames() const;  // every request received, oldest first
    void ClearFrames();
    // Waits until at least `count` requests have arrived; false on time-out.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;

    // Called on the serving thread after each request is handled (for `simulate` output).
    using Observer = std::function<void(const std::vector<uint8_t>& request, const State& after)>;
    void SetObserver(Observer observer);

    // How the converter shows itself; a change applies to connections made afterwards.
    Identity GetIdentity() const;
    void SetIdentity(const Identity& identity);
    // The report lengths its descriptor gives (65 and 65 for the default one).
    std::size_t InputReportLength() const;
    std::size_t OutputReportLength() const;

    // Where the converter says what it refused (one line per call); stderr by
    // default, an empty sink silences it.
    using LogSink = std::function<void(std::string_view line)>;
    void SetLogSink(LogSink sink);

private:
    void UpdateWith(const std::function<void(State&)>& change);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tarvo::sim
