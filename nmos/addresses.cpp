// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/addresses.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarvo::nmos {

namespace ip = boost::asio::ip;

namespace {

// Turns the --listen text into a plan of what to bind, and a plan plus the machine's interface
// addresses into the list to advertise. PlanListen tries the text as a numeric address, then as an
// interface, then as a host name, and stops at the first that fits. A plan with `follow` set is
// for Advertised, fed with a MachineAddresses list; the others carry their one address in `fixed`.
// No state is kept between calls.
bool HostName(const std::string& text)
{
    // 253 characters is the longest a DNS name can be in text form. One trailing dot passes, as in
    // "node.example.", but an empty label inside the name does not.
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-' ||
        text.find("..") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

bool Advertisable(const std::string& text)
{
    boost::system::error_code ec;
    const ip::address a = ip::make_address(text, ec);
    // A zone, as in fe80::1%2, means something only on this machine, so an address that carries
    // one is refused. Loopback addresses are accepted here, though Advertised avoids them.
    if (!ec)
        return !a.is_unspecified() && !(a.is_v6() && a.to_v6().scope_id() != 0);
    return HostName(text);
}

std::optional<ListenPlan> PlanListen(const std::string& listen, std::string* error)
{
    ListenPlan plan;
    boost::system::error_code ec;
    const ip::address numeric = ip::make_address(listen, ec);
    if (!ec) {
        plan.bind = numeric;
        if (numeric.is_unspecified()) {
            plan.follow = true;
            plan.ipv6 = numeric.is_v6();
        } else {
            plan.fixed = {numeric.to_string()};
        }
        return plan;
    }
    // A name: an interface first (its names are short and few), then a host name.
    if (listen.size() < IF_NAMESIZE && if_nametoindex(listen.c_str()) != 0) {
        // The address is the IPv6 wildcard because the device, not the address, narrows where the
        // port is reached.
        plan.bind = ip::address_v6::any();
        plan.device = listen;
        plan.follow = true;
        plan.ipv6 = true;
        return plan;
    }
    if (!HostName(listen)) {
        *error = "--listen: \"" + listen + "\" is neither a numeric address, an interface of this machine nor a host name";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type asked for, the resolver does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(listen.c_str(), nullptr, &hints, &found);
    if (status != 0 || !found) {
        *error = "--listen: \"" + listen + "\" is neither a numeric address nor an interface of this machine, and " +
                 "as a host name it does not resolve (" + gai_strerror(status) + ")";
        return std::nullopt;
    }
    // Zeroed, so that a failed inet_ntop leaves an empty string, which make_address then rejects.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = found->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
    inet_ntop(found->ai_family, raw, text, sizeof text);
    freeaddrinfo(found);
    plan.bind = ip::make_address(text, ec);
    if (ec) {
        *error = "--listen: \"" + listen + "\" resolves to " + text + ", which cannot be listened on";
        return std::nullopt;
    }
    plan.fixed = {plan.bind.to_string()};
    return plan;
}

std::vector<std::string> Advertised(const ListenPlan& plan, const std::vector<InterfaceAddress>& all, bool* cut)
{
    std::vector<std::string> v4, v6, loopback;
    for (const InterfaceAddress& a : all) {
        if (!a.up || (!plan.device.empty() && a.interface != plan.device))
            continue;
        ip::address address = a.address;
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
        if (address.is_unspecified() || address.is_multicast())
            continue;
        if (address.is_v6() && (!plan.ipv6 || address.to_v6().is_link_local()))
            continue;
        std::vector<std::string>& to = address.is_loopback() ? loopback : address.is_v4() ? v4 : v6;
        const std::string text = address.to_string();
        // The same address can sit on two interfaces, or appear both mapped and plain; it is
        // listed once, at its first place.
        if (std::find(to.begin(), to.end(), text) == to.end())
            to.push_back(text);
    }
    std::vector<std::string> out = v4;
    out.insert(out.end(), v6.begin(), v6.end());
    if (out.empty()) {
        // Loopback IPv4 first as well: 127.0.0.1 is what local tools try.
        std::stable_partition(loopback.begin(), loopback.end(),
                              [](const std::string& s) { return s.find(':') == std::string::npos; });
        out = loopback;
    }
    // Taken before the list is shortened, since afterwards the size can no longer tell.
    if (cut)
        *cut = out.size() > kMaxAdvertised;
    // The tail goes first, so IPv6 gives way to IPv4: 14 IPv4 and 5 IPv6 addresses make 19, of
    // which all 14 and the first 2 IPv6 stay.
    if (out.size() > kMaxAdvertised)
        out.resize(kMaxAdvertised);
    return out;
}

std::vector<InterfaceAddress> MachineAddresses()
{
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null pointer.
        if (!i->ifa_addr || !i->ifa_name)
            continue;
        InterfaceAddress a;
        a.interface = i->ifa_name;
        // Interfaces that are down are still returned; Advertised is what drops them.
        a.up = (i->ifa_flags & IFF_UP) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            ip::address_v4::bytes_type b;
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The bytes are already in network order, which is what bytes_type holds, so they are
            // copied without a swap.
            std::copy_n(reinterpret_cast<const unsigned char*>(&in->sin_addr), b.size(), b.begin());
            a.address = ip::address_v4(b);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            ip::address_v6::bytes_type b;
            const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::copy_n(reinterpret_cast<const unsigned char*>(&in->sin6_addr), b.size(), b.begin());
            a.address = ip::address_v6(b, in->sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(std::move(a));
    }
    // By now names and addresses have been copied into `out`; nothing there points into the list.
    freeifaddrs(list);
    return out;
}

}  // namespace tarvo::nmos
