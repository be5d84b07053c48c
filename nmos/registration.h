// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the node and its devices in a registry (IS-04 Registration API v1.3):
// registries given or found by DNS-SD, in order of priority; heartbeats; on a
// failure the next registry is sent a heartbeat first, and the resources are
// registered again only when a registry answers 404. Every step of a request is
// bounded; a registry that refuses (4xx) is not asked again until the resources
// change; rounds that find no registry answering back off exponentially, with
// jitter. A node with TLS registers only over HTTPS, each registry's certificate
// and name checked; one without, only over HTTP. Runs on its own thread.
#pragma once

#include "nmos/discovery.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tarvo::nmos {

class Registration {
public:
    using Json = nlohmann::json;
    using Log = std::function<void(const std::string&)>;
    static constexpr std::chrono::seconds kHeartbeat{5};
    // Connecting, sending and reading the answer: each within this.
    static constexpr std::chrono::seconds kStepTimeout{2};
    // The pause after a round in which no registry answered: doubled each round from the
    // base up to the cap (the lower cap while no registry is found at all), then drawn
    // at random between its half and its whole.
    static constexpr std::chrono::seconds kBackoffBase{1};
    static constexpr std::chrono::seconds kBackoffCap{30};
    static constexpr std::chrono::seconds kBrowseBackoffCap{10};

    // Registries found now, in order; what went wrong on the way goes to the log it is given.
    using Discover = std::function<std::vector<Registry>(const Log&)>;

    // Told (on this object's thread) whether the node is held by a registry, at each change.
    using Registered = std::function<void(bool)>;

    // `given`: registries from the command line (then `discover` is not called). `tls`: the
    // client context that checks registries' certificates; null for a node without TLS.
    Registration(std::vector<Registry> given, Discover discover, Log log,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr, Registered registered = {});
    ~Registration();  // stops and joins
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // The node's resource and its devices' (by id) as they are now; sent at once.
    void Update(Json node, std::map<std::string, Json> devices);
    // A registry has appeared: a pause after rounds that found none is cut short.
    void Rediscover();
    // The CAs re-read: requests from now on check against `tls` (not null when the node has TLS).
    void SetTls(std::shared_ptr<boost::asio::ssl::context> tls);

private:
    // How a registry took a request: a 4xx is its answer to these resources, not a fault.
    enum class Outcome { kOk, kRefused, kFailed };
    struct Result {
        Outcome outcome;
        std::string why;  // for the log: "HTTP 400", "timed out", ...
    };

    void Loop();
    // The HTTP status, or -1 when the registry could not be reached (`why` says how).
    int Send(const Registry& r, const std::string& method, const std::string& target, const Json* body,
             std::string* why = nullptr);
    Result RegisterAll(const Registry& r);
    Result SyncDevices(const Registry& r);
    bool Wait(std::chrono::steady_clock::duration d);   // false when stopping
    bool Pause(std::chrono::steady_clock::duration d);  // as Wait, but not cut short by a change
    // As Pause, cut short only by new resources (the correction a refusing registry asks for).
    bool PauseUntilNew(std::chrono::steady_clock::duration d);
    std::chrono::milliseconds Backoff(int rounds, std::chrono::seconds cap);
    // Logs `line` unless it is what was last logged about `registry`: a state, not each attempt.
    void Note(const std::string& registry, const std::string& line);
    void Tell(bool registered);

    std::vector<Registry> Browse();

    std::vector<Registry> m_given;
    Discover m_discover;
    Log m_log;
    Registered m_registered;
    std::optional<bool> m_told;
    std::vector<std::string> m_browseLines;  // what the last browse logged
    const bool m_secure;                                // HTTPS registries only
    std::shared_ptr<boost::asio::ssl::context> m_tls;  // under m_lock
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_changed = false;
    bool m_rediscover = false;
    uint64_t m_generation = 0;  // of the resources, counted by Update
    std::map<std::string, uint64_t> m_refused;  // registry -> the generation it refused
    std::map<std::string, std::string> m_noted;  // registry -> what was last logged of it
    std::function<void()> m_cancel;  // ends the request under way, when stopping
    std::mt19937 m_random{std::random_device{}()};
    Json m_node;
    std::map<std::string, Json> m_devices;
    std::map<std::string, std::string> m_posted;  // device id -> version the registry holds
    std::string m_postedNode;                     // the node's version the registry holds
    std::thread m_thread;
};

}  // namespace tarvo::nmos
