// SPDX-License-Identifier: GPL-3.0-or-later
// Reading DNS-SD answers for registries: hand-built messages, good and hostile.
#include "nmos/mdns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvo::nmos;

namespace {

using Bytes = std::vector<uint8_t>;

void Name(Bytes& b, const std::string& name)
{
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

void U16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void Record(Bytes& b, const std::string& name, unsigned type, const Bytes& data)
{
    Name(b, name);
    U16(b, type);
    U16(b, 1);
    U16(b, 0);
    U16(b, 120);
    U16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// One registry instance: PTR, SRV, TXT and A records.
void Registry(Bytes& b, int& count, const std::string& instance, unsigned port, const std::vector<std::string>& txt,
              const Bytes& address)
{
    const std::string full = instance + "._nmos-register._tcp.local";
    const std::string host = instance + ".local";
    Bytes ptr;
    Name(ptr, full);
    Record(b, "_nmos-register._tcp.local", 12, ptr);
    Bytes srv;
    U16(srv, 0);
    U16(srv, 0);
    U16(srv, port);
    Name(srv, host);
    Record(b, full, 33, srv);
    Bytes t;
    for (const std::string& entry : txt) {
        t.push_back(static_cast<uint8_t>(entry.size()));
        t.insert(t.end(), entry.begin(), entry.end());
    }
    Record(b, full, 16, t);
    Record(b, host, 1, address);
    count += 4;
}

Bytes Response(int answers, const Bytes& records)
{
    Bytes b = {0, 0, 0x84, 0, 0, 0};
    U16(b, static_cast<unsigned>(answers));
    U16(b, 0);
    U16(b, 0);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

TEST(Mdns, OnlySuitableRegistriesInOrderOfPriority)
{
    Bytes records;
    int count = 0;
    Registry(records, count, "second", 5102, {"api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=20"},
             {127, 0, 0, 1});
    Registry(records, count, "first", 5101, {"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=10"},
             {127, 0, 0, 2});
    Registry(records, count, "future", 5103, {"api_proto=http", "api_ver=v9.0", "api_auth=false", "pri=0"},
             {127, 0, 0, 3});
    Registry(records, count, "secure", 5104, {"api_proto=https", "api_ver=v1.3", "api_auth=false", "pri=0"},
             {127, 0, 0, 4});
    Registry(records, count, "authorized", 5105, {"api_proto=http", "api_ver=v1.3", "api_auth=true", "pri=0"},
             {127, 0, 0, 5});
    DnsRecords read;
    ASSERT_TRUE(ReadDnsMessage(Response(count, records), read));
    const auto found = Registries(read);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].host, "127.0.0.2");
    EXPECT_EQ(found[0].port, 5101);
    EXPECT_EQ(found[1].host, "127.0.0.1");
    EXPECT_EQ(found[1].priority, 20);
}

TEST(Mdns, HostileMessagesAreRefusedWhole)
{
    Bytes records;
    int count = 0;
    Registry(records, count, "one", 5101, {"api_proto=http", "api_ver=v1.3", "pri=10"}, {127, 0, 0, 1});
    const Bytes good = Response(count, records);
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
