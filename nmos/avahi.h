// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's mDNS through its Avahi daemon: registries on the local link browsed
// as they come and go, and the node announced for peer-to-peer use. The daemon may
// be missing, start late or restart: without it this says so once and finds nothing.
#pragma once

#include "nmos/discovery.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::nmos {

// The node's `_nmos-node._tcp` advertisement.
struct Announcement {
    std::string name;               // the instance name; Avahi's alternative taken on a collision
    std::string interface;          // announced on this interface alone; every interface when empty
    uint16_t port = 0;
    int family = 0;                 // AF_INET or AF_INET6 where the node serves one only; 0: both
    std::vector<std::string> txt;   // "key=value"
    bool operator==(const Announcement&) const = default;
};

class Avahi {
public:
    using Log = std::function<void(const std::string&)>;
    // `changed`: called (on Avahi's thread) when a registry appears or goes.
    explicit Avahi(Log log, std::function<void()> changed = {});
    ~Avahi();
    Avahi(const Avahi&) = delete;
    Avahi& operator=(const Avahi&) = delete;

    // The registries resolved now; a browse that has not yet gone through what the
    // daemon knows and can resolve is given up to `settle` for it.
    std::vector<ServiceInstance> Registries(std::chrono::milliseconds settle);
    // Announces the node, changes what is announced, or (nullopt) withdraws it.
    void Announce(std::optional<Announcement> announcement);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace tarvo::nmos
