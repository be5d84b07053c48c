// SPDX-License-Identifier: GPL-3.0-or-later
// What a node listening on a wildcard or an interface advertises of the machine's addresses.
#include "nmos/addresses.h"
#include "nmos/node.h"

#include <gtest/gtest.h>

namespace {

using tarvo::nmos::Advertised;
using tarvo::nmos::InterfaceAddress;
using tarvo::nmos::ListenPlan;
namespace ip = boost::asio::ip;

// Gives Advertised made-up interface lists and checks which addresses come out, in what order and
// how many. At builds one interface address and Following the plan that picks among them. The Node
// test then shows what the chosen hosts turn into: endpoints, control hrefs and versions that move
// when the hosts do. The last test sorts texts that may be advertised from those that may not.
InterfaceAddress At(const char* interface, const char* address, bool up = true)
{
    return {interface, ip::make_address(address), up};
}

// An empty device stands for all interfaces, as with a wildcard; a name limits the plan to that
// one.
ListenPlan Following(bool ipv6, std::string device = {})
{
    ListenPlan p;
    p.follow = true;
    p.ipv6 = ipv6;
    p.device = std::move(device);
    return p;
}

TEST(Advertised, ChoosesWhatAControllerElsewhereCanUse)
{
    const std::vector<InterfaceAddress> machine = {
        At("lo", "127.0.0.1"),        At("lo", "::1"),
        At("eth0", "fe80::1"),        At("eth0", "2001:db8::5"),
        At("eth0", "192.0.2.5"),      At("eth1", "198.51.100.9"),
        At("eth2", "203.0.113.1", false),  // down
        At("eth1", "::ffff:198.51.100.9"),  // the same address, v4-mapped
    };
    struct Case {
        const char* what;
        ListenPlan plan;
        std::vector<std::string> want;
    } cases[] = {
        {"0.0.0.0: IPv4, no loopback, none down", Following(false), {"192.0.2.5", "198.51.100.9"}},
        {":: : IPv4 first, then IPv6 without link-local", Following(true), {"192.0.2.5", "198.51.100.9", "2001:db8::5"}},
        {"an interface: its addresses alone", Following(true, "eth0"), {"192.0.2.5", "2001:db8::5"}},
        {"the loopback named: loopback it is", Following(true, "lo"), {"127.0.0.1", "::1"}},
        {"an interface that is down: nothing", Following(true, "eth2"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Advertised(c.plan, machine), c.want) << c.what;
    EXPECT_EQ(Advertised(Following(true), {At("lo", "::1"), At("lo", "127.0.0.1")}),
              (std::vector<std::string>{"127.0.0.1", "::1"}))
        << "only loopback: it is advertised, IPv4 first";
}

TEST(Advertised, IsBounded)
{
    std::vector<InterfaceAddress> many;
    // Forty addresses are more than the limit, so the list is cut and the first ones are kept.
    for (int i = 1; i <= 40; ++i)
        many.push_back(At("eth0", ("10.0.0." + std::to_string(i)).c_str()));
    bool cut = false;
    const auto out = Advertised(Following(false), many, &cut);
    EXPECT_EQ(out.size(), tarvo::nmos::kMaxAdvertised);
    EXPECT_TRUE(cut);
    EXPECT_EQ(out.front(), "10.0.0.1");
}

TEST(Node, OneEndpointAndControlPerHostBracketedAndVersioned)
{
    tarvo::nmos::Node node({{"192.0.2.5", "2001:db8::5"}, 8080, "rack1"});
    node.AddDevice(1, "TVN3A-0001", "converter");
    const auto self = node.Self();
    EXPECT_EQ(self["href"], "http://192.0.2.5:8080/");
    ASSERT_EQ(self["api"]["endpoints"].size(), 2u);
    EXPECT_EQ(self["api"]["endpoints"][1]["host"], "2001:db8::5");
    const auto device = node.Device(node.Devices().at(1));
    // Two hosts times two control types. Entries 0 and 1 are the WebSocket control for each host,
    // 2 and 3 the configuration one, so odd entries belong to the IPv6 host. Its address is
    // bracketed in an href but bare in an endpoint's host.
    ASSERT_EQ(device["controls"].size(), 4u);
    EXPECT_EQ(device["controls"][1]["href"], "ws://[2001:db8::5]:8080/x-nmos/ncp/v1.0/TVN3A-0001");
    EXPECT_EQ(device["controls"][3]["type"], "urn:x-nmos:control:configuration/v1.0");
    EXPECT_EQ(device["controls"][3]["href"], "http://[2001:db8::5]:8080/x-nmos/configuration/v1.0/TVN3A-0001/");

    // Taken before SetHosts, so the checks below can tell a version that stayed from one that
    // moved.
    const std::string nodeVersion = self["version"], deviceVersion = device["version"];
    EXPECT_FALSE(node.SetHosts({"192.0.2.5", "2001:db8::5"})) << "the same hosts are no change";
    EXPECT_EQ(node.Self()["version"], nodeVersion);
    EXPECT_TRUE(node.SetHosts({"::1"}));
    EXPECT_EQ(node.Self()["href"], "http://[::1]:8080/");
    EXPECT_NE(node.Self()["version"], nodeVersion);
    EXPECT_NE(node.Device(node.Devices().at(1))["version"], deviceVersion) << "a registry takes a device's new hrefs";
}

TEST(Advertisable, AddressesAndNamesNotWildcards)
{
    for (const char* good : {"192.0.2.5", "2001:db8::5", "node1.example", "rack-1"})
        EXPECT_TRUE(tarvo::nmos::Advertisable(good)) << good;
    // The last one carries a zone, which has a meaning only on the machine itself.
    for (const char* bad : {"0.0.0.0", "::", "", "a b", "-x", "a..b", "http://x", "fe80::1%1"})
        EXPECT_FALSE(tarvo::nmos::Advertisable(bad)) << bad;
}

}  // namespace
