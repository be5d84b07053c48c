// SPDX-License-Identifier: GPL-3.0-or-later
// Finding registries by multicast DNS-SD (_nmos-register._tcp.local): the query
// and the reading of answers as pure functions, one bounded browse over UDP.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tarvo::nmos {

struct Registry {
    std::string host;  // a numeric address
    uint16_t port = 0;
    int priority = 100;  // lower first
};

// What answers told about service instances so far.
struct DnsRecords {
    struct Instance {
        std::string target;
        uint16_t port = 0;
        std::map<std::string, std::string> txt;
    };
    std::vector<std::string> instances;          // from PTR records, in order of arrival
    std::map<std::string, Instance> services;    // by instance name (lower case)
    std::map<std::string, std::string> addresses;  // host name (lower case) -> IPv4 address
};

// A DNS query for the PTR records of _nmos-register._tcp.local, asking for a unicast answer.
std::vector<uint8_t> RegistryQuery();
// Reads one DNS message into `records`; false (and nothing added) when it is malformed.
bool ReadDnsMessage(std::span<const uint8_t> message, DnsRecords& records);
// The registries the records describe that speak HTTP and v1.3 without authorization, by priority.
std::vector<Registry> Registries(const DnsRecords& records);

// Asks on the loopback and every multicast interface and collects answers for `wait`.
std::vector<Registry> BrowseRegistries(std::chrono::milliseconds wait);

}  // namespace tarvo::nmos
