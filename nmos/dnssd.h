// SPDX-License-Identifier: GPL-3.0-or-later
// Finding registries by unicast DNS-SD: _nmos-register._tcp.<domain> browsed by
// PTR, then SRV, TXT and A (or AAAA), through the site's DNS servers with c-ares;
// and the browse a node makes, unicast first and multicast when that finds nothing.
#pragma once

#include "nmos/discovery.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::nmos {

struct DnsServer {
    std::string address;  // numeric, IPv4 or IPv6
    uint16_t port = 53;
};

struct DnsSdOptions {
    std::vector<DnsServer> servers;    // from /etc/resolv.conf when empty
    std::vector<std::string> domains;  // browse domains; from /etc/resolv.conf (or the host name) when empty
};

// The servers and browse domains the system's resolver configuration at `path` gives, as
// c-ares reads it: its `nameserver` lines (127.0.0.1 when there is none, as the C
// library does), the last `search` or `domain` line's names, else the host name's
// domain; LOCALDOMAIN in the environment wins over the file. Domains are lower case,
// without a final dot.
DnsSdOptions SystemDnsSd(const std::string& path = "/etc/resolv.conf");

// "ADDRESS", "ADDRESS:PORT", "[IPV6]:PORT" or a bare IPv6 address; nothing when it is none of these.
std::optional<DnsServer> ParseDnsServer(const std::string& text);

using DnsLog = std::function<void(const std::string&)>;

// The service instances found by unicast DNS-SD in `options`' domains (at most 16 a
// domain), in the order their PTR records came; the whole browse ends within `budget`
// whatever the servers do. Truncated answers are asked again over TCP. What went wrong
// (a server silent or refusing, a malformed or foreign answer) is logged, each line
// at most once a browse, and the answer skipped.
std::vector<ServiceInstance> UnicastServices(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                             const DnsLog& log);
// The usable registries among UnicastServices, ordered.
std::vector<Registry> UnicastRegistries(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                        const DnsLog& log);

// The browse a node makes (IS-04 discovery): unicast DNS-SD where DNS servers and a
// domain are known, and `multicast` only when unicast found no registry to use.
// `options`' empty fields are read from /etc/resolv.conf at every browse.
std::vector<Registry> FindRegistries(const DnsSdOptions& options, const DnsLog& log,
                                     const std::function<std::vector<Registry>()>& multicast);

}  // namespace tarvo::nmos
