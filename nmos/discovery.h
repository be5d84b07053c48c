// SPDX-License-Identifier: GPL-3.0-or-later
// What DNS-SD finds (and what the node announces), whichever way it was asked (the system's mDNS daemon or a
// site's unicast DNS), and the choice among registries IS-04 asks for: only those
// this node can speak to, lowest priority first, at random among equals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::nmos {

struct Registry {
    // Not an aggregate, so that the fields after the port may be left out.
    Registry(std::string host_ = {}, uint16_t port_ = 0, int priority_ = 100, bool tls_ = false, std::string name_ = {})
        : host(std::move(host_)), port(port_), priority(priority_), tls(tls_), name(std::move(name_))
    {
    }
    std::string host;  // a numeric address
    uint16_t port;
    int priority;      // lower first
    bool tls;          // speaks HTTPS (api_proto=https)
    std::string name;  // the host name its certificate must carry; the address when empty
};

// One service instance as resolved: its address, port and TXT record (keys in lower case).
struct ServiceInstance {
    std::string name;
    std::string address;  // numeric; IPv4 where the host has both
    uint16_t port = 0;
    std::map<std::string, std::string> txt;
    std::string host;  // the SRV target, the name an HTTPS registry's certificate carries
};

// The registry `service` describes when it speaks HTTP or HTTPS (marked `tls`; which
// of the two a node may use is the node's choice) and v1.3 without authorization,
// and states its priority.
std::optional<Registry> UsableRegistry(const ServiceInstance& service);
// The usable registries among `services`, ordered by OrderByPriority.
std::vector<Registry> Registries(const std::vector<ServiceInstance>& services);
// Lowest priority first; those of equal priority in a random order, so that nodes spread over them.
void OrderByPriority(std::vector<Registry>& registries, std::mt19937& random);

// The TXT record a node announces (IS-04 peer-to-peer): its API's protocol, versions and
// authorization, and a counter per kind of resource, each bumped (mod 256) when those change.
struct ResourceVersions {
    uint8_t self = 0, sources = 0, flows = 0, devices = 0, senders = 0, receivers = 0;
};
std::vector<std::string> NodeTxt(const ResourceVersions& versions, bool https = false, bool auth = false);

}  // namespace tarvo::nmos
