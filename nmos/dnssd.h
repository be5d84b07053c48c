// SPDX-License-Identifier: GPL-3.0-or-later
// Finding registries by unicast DNS-SD: _nmos-register._tcp.<domain> browsed by
// PTR, then SRV, TXT and A (or AAAA), through the site's DNS servers; and the
// browse a node makes, unicast first and multicast when that finds nothing.
#pragma once

#include "nmos/mdns.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// resolv.conf's `nameserver` lines (at most 3, as the C library reads them) and its
// browse domains: the last `search` or `domain` line's names (at most 6).
DnsSdOptions ReadResolvConf(std::string_view text);

// "ADDRESS", "ADDRESS:PORT", "[IPV6]:PORT" or a bare IPv6 address; nothing when it is none of these.
std::optional<DnsServer> ParseDnsServer(const std::string& text);

enum class DnsAnswer {
    Records,     // an answer to the question, with or without records
    NoSuchName,  // NXDOMAIN: an answer that there is nothing
    Refused,     // the server failed or refused: ask the next one
    Foreign,     // not an answer to this query (another id, question or no response): skip it
};
// What `message` is to the query `id` for `name` (lower case) and `type`.
DnsAnswer CheckDnsAnswer(std::span<const uint8_t> message, uint16_t id, const std::string& name, uint16_t type);

using DnsLog = std::function<void(const std::string&)>;

// The registries found by unicast DNS-SD in `options`'s domains, ordered; the whole
// browse ends within `budget`. Bad or foreign answers are logged and skipped.
std::vector<Registry> UnicastRegistries(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                        const DnsLog& log);

// The browse a node makes (IS-04 discovery): unicast DNS-SD where DNS servers and a
// domain are known, and `multicast` only when unicast found no registry to use.
// `options`' empty fields are read from /etc/resolv.conf at every browse.
std::vector<Registry> FindRegistries(const DnsSdOptions& options, const DnsLog& log,
                                     const std::function<std::vector<Registry>()>& multicast);

}  // namespace tarvo::nmos
