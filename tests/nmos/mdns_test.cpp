// SPDX-License-Identifier: GPL-3.0-or-later
// Reading DNS-SD answers for registries: hand-built messages, good and hostile.
#include "nmos/mdns.h"

#include "tests/nmos/dns_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvo::nmos;

namespace {

using namespace tarvo::nmos::testing;

// One registry instance: PTR, SRV, TXT and A records.
void Advertise(DnsResponse& m, const std::string& instance, unsigned port, const std::vector<std::string>& txt,
               const Bytes& address)
{
    const std::string full = instance + "._nmos-register._tcp.local";
    const std::string host = instance + ".local";
    Bytes ptr;
    PutName(ptr, full);
    m.Record("_nmos-register._tcp.local", 12, ptr)
        .Record(full, 33, SrvData(port, host))
        .Record(full, 16, TxtData(txt))
        .Record(host, 1, address);
}

TEST(Mdns, OnlySuitableRegistriesInOrderOfPriority)
{
    DnsResponse m(0x8400, 120);
    Advertise(m, "second", 5102, {"api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=20"}, {127, 0, 0, 1});
    Advertise(m, "first", 5101, {"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=10"}, {127, 0, 0, 2});
    Advertise(m, "future", 5103, {"api_proto=http", "api_ver=v9.0", "api_auth=false", "pri=0"}, {127, 0, 0, 3});
    Advertise(m, "secure", 5104, {"api_proto=https", "api_ver=v1.3", "api_auth=false", "pri=0"}, {127, 0, 0, 4});
    Advertise(m, "authorized", 5105, {"api_proto=http", "api_ver=v1.3", "api_auth=true", "pri=0"}, {127, 0, 0, 5});
    DnsRecords read;
    ASSERT_TRUE(ReadDnsMessage(m.b, read));
    const auto found = Registries(read);
    // The HTTPS one too, marked, with the name its certificate must carry: which a node uses is the node's choice.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].host, "127.0.0.4");
    EXPECT_TRUE(found[0].tls);
    EXPECT_EQ(found[0].name, "secure.local");
    EXPECT_EQ(found[1].host, "127.0.0.2");
    EXPECT_EQ(found[1].port, 5101);
    EXPECT_FALSE(found[1].tls);
    EXPECT_EQ(found[2].host, "127.0.0.1");
    EXPECT_EQ(found[2].priority, 20);
}

TEST(Mdns, HostileMessagesAreRefusedWhole)
{
    DnsResponse m(0x8400, 120);
    Advertise(m, "one", 5101, {"api_proto=http", "api_ver=v1.3", "pri=10"}, {127, 0, 0, 1});
    const Bytes good = m.b;
    // Every truncation is refused and adds nothing.
    for (std::size_t cut = 12; cut < good.size(); ++cut) {
        DnsRecords read;
        ReadDnsMessage(Bytes(good.begin(), good.begin() + static_cast<long>(cut)), read);
        EXPECT_TRUE(Registries(read).empty()) << cut;
    }
    // A name that points at itself ends.
    Bytes loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0};
    DnsRecords read;
    EXPECT_FALSE(ReadDnsMessage(loop, read));
    // A query is not an answer.
    Bytes query = RegistryQuery();
    EXPECT_FALSE(ReadDnsMessage(query, read));
}

}  // namespace
