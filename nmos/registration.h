// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the node and its devices in a registry (IS-04 Registration API v1.3):
// registries given or found by DNS-SD, in order of priority; heartbeats; on a
// failure the next registry is sent a heartbeat first, and the resources are
// registered again only when a registry answers 404. Runs on its own thread.
#pragma once

#include "nmos/mdns.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::nmos {

class Registration {
public:
    using Json = nlohmann::json;
    using Log = std::function<void(const std::string&)>;
    static constexpr std::chrono::seconds kHeartbeat{5};

    // Registries found now, in order; what went wrong on the way goes to the log it is given.
    using Discover = std::function<std::vector<Registry>(const Log&)>;

    // `given`: registries from the command line (then `discover` is not called).
    Registration(std::vector<Registry> given, Discover discover, Log log);
    ~Registration();  // stops and joins
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // The node's resource and its devices' (by id) as they are now; sent at once.
    void Update(Json node, std::map<std::string, Json> devices);

private:
    void Loop();
    // The HTTP status, or -1 when the registry could not be reached.
    int Send(const Registry& r, const std::string& method, const std::string& target, const Json* body);
    bool RegisterAll(const Registry& r);
    bool SyncDevices(const Registry& r);
    bool Wait(std::chrono::steady_clock::duration d);   // false when stopping
    bool Pause(std::chrono::steady_clock::duration d);  // as Wait, but not cut short by a change

    std::vector<Registry> Browse();

    std::vector<Registry> m_given;
    Discover m_discover;
    Log m_log;
    std::vector<std::string> m_browseLines;  // what the last browse logged
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_changed = false;
    Json m_node;
    std::map<std::string, Json> m_devices;
    std::map<std::string, std::string> m_posted;  // device id -> version the registry holds
    std::string m_postedNode;                     // the node's version the registry holds
    std::thread m_thread;
};

}  // namespace tarvo::nmos
