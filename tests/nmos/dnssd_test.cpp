// SPDX-License-Identifier: GPL-3.0-or-later
// Unicast DNS-SD: the system's configuration, server addresses, a browse against
// a DNS server on the loopback (well-behaved, truncating, hostile, stalling), and
// the order registries are tried in.
#include "nmos/dnssd.h"

#include "tests/nmos/dns_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarvo::nmos;

namespace {

using namespace tarvo::nmos::testing;

// The system's configuration as c-ares reads it, from a file of the test's own.
TEST(Dnssd, SystemConfiguration)
{
    unsetenv("LOCALDOMAIN");  // it would win over the file's domains
    struct Case {
        const char* text;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
    } cases[] = {
        {"nameserver 10.0.0.53\nsearch example.com\n", {"10.0.0.53:53"}, {"example.com"}},
        {"# comment\n; other\nnameserver ::1\ndomain Studio.Example.\n", {"[::1]:53"}, {"studio.example"}},
        // The last search or domain line wins; entries after a comment sign are not domains.
        {"domain a.example\nsearch b.example c.example # d.example\n", {"127.0.0.1:53"}, {"b.example", "c.example"}},
        {"search a.example\ndomain b.example\n", {"127.0.0.1:53"}, {"b.example"}},
        // Servers in order; a name is no server address.
        {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver resolver.example\nnameserver fd00::3\nsearch a b\n",
         {"1.1.1.1:53", "2.2.2.2:53", "[fd00::3]:53"},
         {"a", "b"}},
        // No nameserver line: the local one, as the C library asks.
        {"options ndots:2\nsearch .\nnameserver\n", {"127.0.0.1:53"}, {}},
    };
    char dir[] = "/tmp/dnssd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/resolv.conf";
    for (const Case& c : cases) {
        {
            std::ofstream out(path, std::ios::trunc);
            out << c.text;
        }
        const DnsSdOptions o = SystemDnsSd(path);
        std::vector<std::string> servers;
        for (const DnsServer& s : o.servers)
            servers.push_back((s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address) + ":" +
                              std::to_string(s.port));
        EXPECT_EQ(servers, c.servers) << c.text;
        EXPECT_EQ(o.domains, c.domains) << c.text;
    }
    std::remove(path.c_str());
    rmdir(dir);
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

constexpr char kDomain[] = "studio.example";
constexpr char kService[] = "_nmos-register._tcp.studio.example";

// A site's zone: records by (name in lower case, type), answered one question at a time.
struct Zone {
    std::map<std::pair<std::string, unsigned>, std::vector<Bytes>> records;

    static std::string Key(std::string name)
    {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return name;
    }
    void Add(const std::string& name, unsigned type, Bytes data)
    {
        records[{Key(name), type}].push_back(std::move(data));
    }
    // A registry that speaks v1.3 over HTTP, its host's addresses as given.
    void Registry(const std::string& instance, int pri, unsigned port, const Bytes& v4, const Bytes& v6)
    {
        const std::string full = instance + "." + kService;
        const std::string host = Key(instance) + "-host." + kDomain;
        Bytes ptr;
        PutName(ptr, full);
        Add(kService, rr::kPtr, ptr);
        Add(full, rr::kSrv, SrvData(port, host));
        Add(full, rr::kTxt,
            TxtData({"api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=" + std::to_string(pri)}));
        if (!v4.empty())
            Add(host, rr::kA, v4);
        if (!v6.empty())
            Add(host, rr::kAaaa, v6);
    }
    // The answer a server gives: the records, or NXDOMAIN for a name it does not hold.
    Bytes Answer(const DnsQuestion& q, unsigned flags = 0x8180) const
    {
        bool known = false;
        for (const auto& [key, data] : records)
            known = known || key.first == q.name;
        DnsResponse r = Reply(q, known ? flags : flags | 3);
        if (auto it = records.find({q.name, q.type}); it != records.end())
            for (const Bytes& data : it->second)
                r.Record(q.name, q.type, data);
        return r.b;
    }
};

const Bytes kV4{10, 0, 0, 1};
const Bytes kV6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

DnsSdOptions At(std::initializer_list<const FakeDnsServer*> servers)
{
    DnsSdOptions o;
    for (const FakeDnsServer* s : servers)
        o.servers.push_back({"127.0.0.1", s->Port()});
    o.domains = {kDomain};
    return o;
}

struct Logged {
    std::vector<std::string> lines;
    DnsLog Log()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool Has(const std::string& part) const
    {
        return Count(part) > 0;
    }
    long Count(const std::string& part) const
    {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::string All() const
    {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }
};

// A registry under a site's domain found as PTR, SRV, TXT and then an address, asked one
// by one: IPv4 preferred, IPv6 where there is no other, none where the host has neither;
// an instance name may hold spaces and dots, as DNS-SD names do.
TEST(Dnssd, UnicastRecordsMakeRegistries)
{
    Zone zone;
    zone.Registry("reg-a", 20, 3201, kV4, {});
    zone.Registry("Studio B", 10, 3202, {}, kV6);
    zone.Registry("reg-c", 30, 3203, {10, 0, 0, 3}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    zone.Registry("reg-d", 5, 3204, {}, {});
    zone.Registry("Rack 2\\.1", 40, 3205, {10, 0, 0, 5}, {});  // "Rack 2.1": a dot inside a label
    FakeDnsServer server([&](const DnsQuestion& q, bool) { return std::vector<Bytes>{zone.Answer(q)}; });
    Logged log;
    const auto services = UnicastServices(At({&server}), std::chrono::milliseconds(3000), log.Log());
    ASSERT_EQ(services.size(), 5u) << log.All();
    EXPECT_EQ(services[1].name, "Studio B._nmos-register._tcp.studio.example");
    EXPECT_EQ(services[1].txt.at("api_ver"), "v1.2,v1.3");
    EXPECT_EQ(services[4].name, "Rack 2\\.1._nmos-register._tcp.studio.example");
    EXPECT_EQ(services[4].address, "10.0.0.5");

    const auto found = Registries(services);
    ASSERT_EQ(found.size(), 4u) << log.All();
    EXPECT_EQ(found[0].host, "fd00::2");
    EXPECT_EQ(found[1].host, "10.0.0.1");
    EXPECT_EQ(found[2].host, "10.0.0.3");
    EXPECT_EQ(found[2].port, 3203);
    EXPECT_EQ(found[3].port, 3205);
    EXPECT_TRUE(log.lines.empty()) << log.All();

    std::set<std::pair<std::string, unsigned>> asked;
    for (const auto& [q, tcp] : server.Asked())
        asked.insert({q.name, q.type});
    EXPECT_TRUE(asked.count({"reg-a-host.studio.example", rr::kA}));
    EXPECT_FALSE(asked.count({"reg-a-host.studio.example", rr::kAaaa}));  // A found: no AAAA asked
    EXPECT_TRUE(asked.count({"studio b-host.studio.example", rr::kAaaa}));
    EXPECT_TRUE(asked.count({"studio b._nmos-register._tcp.studio.example", rr::kTxt}));
}

// An answer too long for a datagram comes with TC set; the question is asked again over TCP.
TEST(Dnssd, TruncatedAnswersAskedAgainOverTcp)
{
    Zone zone;
    zone.Registry("reg-a", 10, 3201, kV4, {});
    FakeDnsServer server([&](const DnsQuestion& q, bool overTcp) {
        if (overTcp)
            return std::vector<Bytes>{zone.Answer(q)};
        return std::vector<Bytes>{Reply(q, 0x8380).b};  // TC, and no records
    });
    Logged log;
    const auto found = UnicastRegistries(At({&server}), std::chrono::milliseconds(3000), log.Log());
    ASSERT_EQ(found.size(), 1u) << log.All();
    EXPECT_EQ(found[0].host, "10.0.0.1");
    std::set<unsigned> overTcp;
    for (const auto& [q, tcp] : server.Asked())
        if (tcp)
            overTcp.insert(q.type);
    EXPECT_EQ(overTcp, (std::set<unsigned>{rr::kPtr, rr::kSrv, rr::kTxt, rr::kA}));
}

// Servers that misbehave: what they send is skipped and said, the next server asked,
// the browse over within its budget.
TEST(Dnssd, HostileServers)
{
    Zone zone;
    zone.Registry("reg-a", 10, 3201, kV4, {});
    Zone trap;  // a registry the node must not take: of lower priority value, complete in one message
    trap.Registry("trap", 0, 3999, {10, 9, 9, 9}, {});
    const auto answer = [&](const DnsQuestion& q, bool) { return std::vector<Bytes>{zone.Answer(q)}; };
    using Answers = std::vector<Bytes>;
    struct Case {
        const char* what;
        FakeDnsServer::Answer first;  // the first server's; the second answers as the zone says
        bool second;                  // whether there is a second server
        std::size_t found;
        const char* logged;
    } cases[] = {
        {"silent: the next server",
         [](const DnsQuestion&, bool) { return Answers{}; }, true, 1, "did not answer in time"},
        {"refused: the next server",
         [](const DnsQuestion& q, bool) { return Answers{Reply(q, 0x8185).b}; }, true, 1, "failed or refused"},
        {"server failure: the next server",
         [](const DnsQuestion& q, bool) { return Answers{Reply(q, 0x8182).b}; }, true, 1, "failed or refused"},
        {"another id before the answer",
         [&](const DnsQuestion& q, bool) {
             DnsQuestion other = q;
             other.id ^= 1;
             return Answers{trap.Answer(other), zone.Answer(q)};
         },
         false, 1, "answers no question asked"},
        {"another question before the answer",
         [&](const DnsQuestion& q, bool) {
             DnsQuestion other = q;
             other.name = "trap._nmos-register._tcp.studio.example";
             return Answers{trap.Answer(other), zone.Answer(q)};
         },
         false, 1, "answers no question asked"},
        {"a query for an answer",
         [&](const DnsQuestion& q, bool) {
             Bytes query = zone.Answer(q);
             query[2] &= 0x7F;
             return Answers{query, zone.Answer(q)};
         },
         false, 1, "answers no question asked"},
        {"a PTR record of another service beside the answer",
         [&](const DnsQuestion& q, bool) {
             if (q.name.rfind("trap", 0) == 0)
                 return Answers{trap.Answer(q)};  // were it taken, the trap would resolve
             DnsResponse r(0x8180, 60);
             r.b = zone.Answer(q);
             if (q.type == rr::kPtr) {
                 Bytes ptr;
                 PutName(ptr, "trap._nmos-register._tcp.studio.example");
                 r.Record("_nmos-register._tcp.local", rr::kPtr, ptr);
             }
             return Answers{r.b};
         },
         false, 1, ""},
        {"garbage, then nothing",
         [](const DnsQuestion& q, bool) {
             Bytes junk(300);
             for (std::size_t i = 0; i < junk.size(); ++i)
                 junk[i] = static_cast<uint8_t>(i * 37 + q.id);
             return Answers{junk, Bytes{0x12}, Bytes{}};
         },
         false, 0, "answers no question asked"},
        {"a record cut short",
         [&](const DnsQuestion& q, bool) {
             Bytes cut = zone.Answer(q);
             if (q.type == rr::kPtr)
                 cut.erase(cut.end() - 3, cut.end());
             return Answers{cut};
         },
         false, 0, "malformed answer for _nmos-register._tcp.studio.example"},
        {"a PTR record pointing outside the message",
         [&](const DnsQuestion& q, bool) {
             Bytes bad = zone.Answer(q);
             if (q.type == rr::kPtr) {
                 bad[bad.size() - 2] = 0xC0 | 0x3F;  // the instance name's last label replaced by a pointer
                 bad[bad.size() - 1] = 0xFF;
             }
             return Answers{bad};
         },
         false, 0, "malformed answer"},
        {"a server that knows no EDNS: FORMERR, then asked without it",
         [&](const DnsQuestion& q, bool) { return Answers{q.extra ? Reply(q, 0x8181).b : zone.Answer(q)}; }, false,
         1, ""},
        {"no such domain", [](const DnsQuestion& q, bool) { return Answers{Reply(q, 0x8183).b}; }, false, 0, ""},
    };
    for (const Case& c : cases) {
        FakeDnsServer first(c.first);
        FakeDnsServer second(answer);
        Logged log;
        const auto started = std::chrono::steady_clock::now();
        const auto found = UnicastRegistries(c.second ? At({&first, &second}) : At({&first}),
                                             std::chrono::milliseconds(3000), log.Log());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(found.size(), c.found) << c.what << "\n" << log.All();
        if (!found.empty()) {
            EXPECT_EQ(found[0].port, 3201) << c.what;
        }
        if (*c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << c.what << "\n" << log.All();
        }
        EXPECT_EQ(std::set<std::string>(log.lines.begin(), log.lines.end()).size(), log.lines.size())
            << c.what << ": a line twice in one browse\n" << log.All();
        EXPECT_LT(took, std::chrono::milliseconds(3000 + 1000)) << c.what;
    }
}

// However a server stalls, the browse returns at its budget, and says so once.
TEST(Dnssd, BrowseEndsAtItsBudget)
{
    Zone zone;
    zone.Registry("reg-a", 10, 3201, kV4, {});
    const auto budget = std::chrono::milliseconds(400);
    struct Case {
        const char* what;
        FakeDnsServer::Answer answer;
        std::chrono::milliseconds drip;
    } cases[] = {
        {"silent", [](const DnsQuestion&, bool) { return std::vector<Bytes>{}; }, {}},
        {"truncated, then a TCP answer a byte at a time",
         [&](const DnsQuestion& q, bool overTcp) {
             return std::vector<Bytes>{overTcp ? zone.Answer(q) : Reply(q, 0x8380).b};
         },
         std::chrono::milliseconds(100)},
        {"the SRV question never answered",
         [&](const DnsQuestion& q, bool) {
             return q.type == rr::kSrv ? std::vector<Bytes>{} : std::vector<Bytes>{zone.Answer(q)};
         },
         {}},
    };
    for (const Case& c : cases) {
        FakeDnsServer server(c.answer, c.drip);
        Logged log;
        const auto started = std::chrono::steady_clock::now();
        const auto found = UnicastRegistries(At({&server, &server}), budget, log.Log());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(found.empty()) << c.what;
        EXPECT_LT(took, budget + std::chrono::milliseconds(1000)) << c.what;
        EXPECT_EQ(log.Count("had not answered every question"), 1) << c.what << "\n" << log.All();
    }
}

// A site lists more registries than any uses: the first 16 are asked after.
TEST(Dnssd, AtMostSixteenInstancesADomain)
{
    Zone zone;
    for (int i = 0; i < 20; ++i)
        zone.Registry("reg-" + std::to_string(i), 10, 3200 + i, kV4, {});
    FakeDnsServer server([&](const DnsQuestion& q, bool overTcp) {
        return std::vector<Bytes>{overTcp || q.type != rr::kPtr ? zone.Answer(q) : Reply(q, 0x8380).b};
    });
    Logged log;
    const auto services = UnicastServices(At({&server}), std::chrono::milliseconds(3000), log.Log());
    EXPECT_EQ(services.size(), 16u);
    EXPECT_TRUE(log.Has("lists 20 registries; the first 16 are used")) << log.All();
    std::size_t srv = 0;
    for (const auto& [q, tcp] : server.Asked())
        srv += q.type == rr::kSrv;
    EXPECT_EQ(srv, 16u);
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
