// SPDX-License-Identifier: GPL-3.0-or-later
// Reading DNS messages for DNS-SD: the query and the reading of answers as pure
// functions, for the unicast browse.
#pragma once

#include "nmos/discovery.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarvo::nmos {

// What answers told about service instances so far.
struct DnsRecords {
    struct Instance {
        std::string target;
        uint16_t port = 0;
        std::map<std::string, std::string> txt;
    };
    std::vector<std::string> instances;          // from PTR records, in order of arrival
    std::map<std::string, Instance> services;    // by instance name (lower case)
    std::map<std::string, std::string> addresses;   // host name (lower case) -> IPv4 address
    std::map<std::string, std::string> addresses6;  // host name (lower case) -> IPv6 address
};

namespace dns {
constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kOpt = 41;
constexpr uint16_t kClassIn = 1;
}  // namespace dns

// The service type browsed for, under the multicast domain.
inline constexpr char kLocalRegistryService[] = "_nmos-register._tcp.local";

// One question for `name` (dotted, no trailing dot) of `type`; `qclass` may carry the
// mDNS unicast-response bit; `flags` the header's (0x0100: recursion desired); with
// `udpPayload` an EDNS0 record offering answers of that many bytes.
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, uint16_t type, uint16_t qclass, uint16_t flags,
                              uint16_t udpPayload = 0);
// Reads one DNS message into `records`, taking PTR records of `service` (lower case) as
// instances; false (and nothing added) when it is malformed.
bool ReadDnsMessage(std::span<const uint8_t> message, DnsRecords& records,
                    const std::string& service = kLocalRegistryService);
// The registries the records describe that speak HTTP and v1.3 without authorization, by priority.
std::vector<Registry> Registries(const DnsRecords& records);

}  // namespace tarvo::nmos
