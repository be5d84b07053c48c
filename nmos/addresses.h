// SPDX-License-Identifier: GPL-3.0-or-later
// Where the node listens and what it advertises: a wildcard listen is reached at
// each of the machine's addresses, which come and go; a controller elsewhere can
// use none of 0.0.0.0, ::, or a loopback address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::nmos {

struct InterfaceAddress {
    std::string interface;
    boost::asio::ip::address address;
    bool up = true;
};

struct ListenPlan {
    boost::asio::ip::address bind;  // what the port is bound to
    std::string device;             // the interface named by --listen (then bound to it alone), or empty
    bool follow = false;            // advertise the machine's addresses as they are now
    bool ipv6 = false;              // following: IPv6 addresses too (the port serves both)
    std::vector<std::string> fixed; // not following: what is advertised
};

// At most this many addresses are advertised: a machine with hundreds (containers,
// tunnels) would otherwise grow every resource the node sends.
constexpr std::size_t kMaxAdvertised = 16;

// `listen` as --listen takes it: a numeric address (0.0.0.0 or :: for every
// interface), an interface's name, or a host name resolved here once (its first
// address). nullopt with `error` in words a user can act on.
std::optional<ListenPlan> PlanListen(const std::string& listen, std::string* error);

// Whether `text` may be given to --advertise: a numeric address that is not a
// wildcard, or a DNS host name.
bool Advertisable(const std::string& text);

// What a following plan advertises from the machine's addresses, first preferred:
// those up (of its interface, when one was named), IPv4 before IPv6; link-local
// IPv6 (unusable in a URL without the zone) left out; loopback only when nothing
// else is there. `cut`: set when more than kMaxAdvertised were found.
std::vector<std::string> Advertised(const ListenPlan& plan, const std::vector<InterfaceAddress>& all,
                                    bool* cut = nullptr);

// The machine's addresses now (getifaddrs); empty when they cannot be read.
std::vector<InterfaceAddress> MachineAddresses();

}  // namespace tarvo::nmos
