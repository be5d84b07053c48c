// SPDX-License-Identifier: GPL-3.0-or-later
// Unicast DNS-SD: the system's configuration, server addresses, which messages
// answer a query, and the order registries are tried in.
#include "nmos/dnssd.h"

#include "tests/nmos/dns_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tarvo::nmos;

namespace {

using namespace tarvo::nmos::testing;

TEST(Dnssd, ResolvConf)
{
    struct Case {
        const char* text;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
    } cases[] = {
        {"nameserver 10.0.0.53\nsearch example.com\n", {"10.0.0.53"}, {"example.com"}},
        {"# comment\n; other\nnameserver ::1\ndomain Studio.Example.\n", {"::1"}, {"studio.example"}},
        // The last search or domain line wins; entries after a comment sign are not domains.
        {"domain a.example\nsearch b.example c.example # d.example\n", {}, {"b.example", "c.example"}},
        // At most three servers, six domains; a name is no server address.
        {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver resolver.example\nnameserver 3.3.3.3\n"
         "nameserver 4.4.4.4\nsearch a b c d e f g\n",
         {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
         {"a", "b", "c", "d", "e", "f"}},
        {"options ndots:2\nsearch .\nnameserver\n", {}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        const DnsSdOptions o = ReadResolvConf(c.text);
        std::vector<std::string> servers;
        for (const DnsServer& s : o.servers) {
            servers.push_back(s.address);
            EXPECT_EQ(s.port, 53);
        }
        EXPECT_EQ(servers, c.servers) << c.text;
        EXPECT_EQ(o.domains, c.domains) << c.text;
    }
}

TEST(Dnssd, ServerAddresses)
{
    struct Case {
        const char* text;
        bool valid;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 53},
        {"127.0.0.1:5353", true, "127.0.0.1", 5353},
        {"::1", true, "::1", 53},
        {"[::1]:5300", true, "::1", 5300},
        {"[fd00::53]", true, "fd00::53", 53},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:53x", false, "", 0},
        {"127.0.0.1:99999999999", false, "", 0},
        {"dns.example:53", false, "", 0},
        {"[::1]53", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto s = ParseDnsServer(c.text);
        ASSERT_EQ(s.has_value(), c.valid) << c.text;
        if (s) {
            EXPECT_EQ(s->address, c.address) << c.text;
            EXPECT_EQ(s->port, c.port) << c.text;
        }
    }
}

TEST(Dnssd, WhatAnswersAQuery)
{
    const std::string name = "_nmos-register._tcp.example.com";
    const Bytes query = DnsQuery(0x1234, name, dns::kPtr, dns::kClassIn, 0x0100, 1232);
    const auto answer = [&](auto change) {
        Bytes b = query;
        b[2] |= 0x80;  // a response
        b[11] = 0;     // without the EDNS record the query carried
        b.resize(b.size() - 11);
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        Bytes message;
        DnsAnswer expected;
    } cases[] = {
        {"the answer", answer([](Bytes&) {}), DnsAnswer::Records},
        {"the name in other letters", answer([](Bytes& b) { b[14] = 'N'; }), DnsAnswer::Records},
        {"NXDOMAIN", answer([](Bytes& b) { b[3] |= 3; }), DnsAnswer::NoSuchName},
        {"SERVFAIL", answer([](Bytes& b) { b[3] |= 2; }), DnsAnswer::Refused},
        {"REFUSED", answer([](Bytes& b) { b[3] |= 5; }), DnsAnswer::Refused},
        {"another id", answer([](Bytes& b) { b[1] ^= 1; }), DnsAnswer::Foreign},
        {"the query itself", query, DnsAnswer::Foreign},
        {"another opcode", answer([](Bytes& b) { b[2] |= 0x10; }), DnsAnswer::Foreign},
        {"another name", answer([](Bytes& b) { b[15] = 'x'; }), DnsAnswer::Foreign},
        {"another type", answer([](Bytes& b) { b[b.size() - 3] = dns::kSrv; }), DnsAnswer::Foreign},
        {"another class", answer([](Bytes& b) { b[b.size() - 1] = 3; }), DnsAnswer::Foreign},
        {"no question", answer([](Bytes& b) { b[5] = 0; }), DnsAnswer::Foreign},
        {"the question cut", answer([](Bytes& b) { b.resize(b.size() - 2); }), DnsAnswer::Foreign},
        {"a compressed question", answer([](Bytes& b) { b[12] = 0xC0; }), DnsAnswer::Foreign},
        {"only a header", answer([](Bytes& b) { b.resize(12); }), DnsAnswer::Foreign},
        {"short", Bytes{0x12, 0x34, 0x80}, DnsAnswer::Foreign},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckDnsAnswer(c.message, 0x1234, name, dns::kPtr), c.expected) << c.what;
}

TEST(Dnssd, QueryCarriesTheQuestionAndEdns)
{
    const Bytes q = DnsQuery(0xBEEF, "a.bc", dns::kSrv, dns::kClassIn, 0x0100, 1232);
    const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,  // id, RD, one question, one extra
                            1, 'a', 2, 'b', 'c', 0, 0, 33, 0, 1,             // a.bc SRV IN
                            0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};          // OPT offering 1232 bytes
    EXPECT_EQ(q, expected);
}

// A unicast server's response.
DnsResponse Message()
{
    return DnsResponse(0x8180, 60);
}

// Records as separate unicast answers give them: a registry under a site's domain
// found as PTR, SRV, TXT and then an address, IPv4 preferred, IPv6 where there is no other.
TEST(Dnssd, UnicastRecordsMakeRegistries)
{
    const std::string service = "_nmos-register._tcp.studio.example";
    struct Host {
        std::string instance;
        int pri;
        Bytes v4, v6;
    };
    const std::vector<Host> hosts = {
        {"reg-a", 20, {10, 0, 0, 1}, {}},
        {"reg-b", 10, {}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"reg-c", 30, {10, 0, 0, 3}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"reg-d", 5, {}, {}},  // no address: not usable
    };
    DnsRecords records;
    for (const Host& h : hosts) {
        const std::string full = h.instance + "." + service;
        const std::string target = h.instance + ".studio.example";
        Bytes ptr;
        PutName(ptr, full);
        const Bytes srv = SrvData(3200, target);
        const Bytes txt = TxtData({"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=" + std::to_string(h.pri)});
        DnsResponse address = Message();
        if (!h.v4.empty())
            address.Record(target, dns::kA, h.v4);
        if (!h.v6.empty())
            address.Record(target, dns::kAaaa, h.v6);
        for (const DnsResponse& m : {Message().Record(service, dns::kPtr, ptr), Message().Record(full, dns::kSrv, srv),
                                     Message().Record(full, dns::kTxt, txt), address})
            ASSERT_TRUE(ReadDnsMessage(m.b, records, service)) << h.instance;
    }
    // PTR records of the multicast name are no instances of the site's service.
    DnsRecords local;
    Bytes ptr;
    PutName(ptr, "x._nmos-register._tcp.local");
    ASSERT_TRUE(ReadDnsMessage(Message().Record("_nmos-register._tcp.local", dns::kPtr, ptr).b, local, service));
    EXPECT_TRUE(local.instances.empty());

    const auto found = Registries(records);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].host, "fd00::2");
    EXPECT_EQ(found[1].host, "10.0.0.1");
    EXPECT_EQ(found[2].host, "10.0.0.3");
    EXPECT_EQ(found[2].port, 3200);
}

TEST(Dnssd, EqualPrioritiesInRandomOrder)
{
    const std::vector<Registry> given = {{"a", 1, 20}, {"b", 1, 10}, {"c", 1, 10}, {"d", 1, 10}, {"e", 1, 0}};
    std::set<std::string> firsts;
    for (uint32_t seed = 0; seed < 64; ++seed) {
        std::mt19937 random(seed);
        std::vector<Registry> r = given;
        OrderByPriority(r, random);
        ASSERT_EQ(r.size(), given.size());
        EXPECT_EQ(r.front().host, "e");
        EXPECT_EQ(r.back().host, "a");
        firsts.insert(r[1].host);
    }
    // Every registry of priority 10 comes first among them for some nodes.
    EXPECT_EQ(firsts, (std::set<std::string>{"b", "c", "d"}));
}

}  // namespace
