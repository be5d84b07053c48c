// SPDX-License-Identifier: GPL-3.0-or-later
// Which advertised registries the node may use, in what order, and what it announces.
#include "nmos/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <string>
#include <vector>

using namespace tarvo::nmos;

namespace {

// Checks registry discovery through three calls: UsableRegistry judges one advertised service,
// Registries filters and orders a list of them, and NodeTxt builds the TXT entries the node
// announces. The first two tests start from a service that passes and change a field or two at a
// time, so a refusal points at that change. No network is used, and the tests share just the
// constant TXT map.
ServiceInstance Service(const std::string& name, const std::string& address,
                        std::map<std::string, std::string> txt)
{
    return {name, address, 5100, std::move(txt), name + ".example"};
}

const std::map<std::string, std::string> kGood = {
    {"api_proto", "http"}, {"api_ver", "v1.2,v1.3"}, {"api_auth", "false"}, {"pri", "10"}};

TEST(Discovery, OnlyRegistriesThisNodeCanSpeakTo)
{
    // Works on a copy, so kGood stays intact for the other rows; operator[] replaces a key that is
    // already there.
    const auto with = [](const char* key, const char* value) {
        auto txt = kGood;
        txt[key] = value;
        return txt;
    };
    auto without = [](const char* key) {
        auto txt = kGood;
        txt.erase(key);
        return txt;
    };
    struct Case {
        const char* what;
        ServiceInstance service;
        bool usable;
    } cases[] = {
        {"v1.3 among others", Service("a", "10.0.0.1", kGood), true},
        {"v1.3 alone", Service("a", "10.0.0.1", with("api_ver", "v1.3")), true},
        {"a later version only", Service("a", "10.0.0.1", with("api_ver", "v1.30,v2.0")), false},
        {"https (the node chooses)", Service("a", "10.0.0.1", with("api_proto", "https")), true},
        {"another protocol", Service("a", "10.0.0.1", with("api_proto", "ftp")), false},
        {"authorization", Service("a", "10.0.0.1", with("api_auth", "true")), false},
        {"no priority", Service("a", "10.0.0.1", without("pri")), false},
        {"a priority that is not a number", Service("a", "10.0.0.1", with("pri", "10x")), false},
        {"no api_proto", Service("a", "10.0.0.1", without("api_proto")), false},
        {"no address", Service("a", "", kGood), false},
        {"IPv6", Service("a", "2001:db8::1", kGood), true},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and c.what tells
    // which row it was.
    for (const Case& c : cases)
        EXPECT_EQ(UsableRegistry(c.service).has_value(), c.usable) << c.what;
    const auto secure = UsableRegistry(Service("a", "10.0.0.1", with("api_proto", "https")));
    // Must stop the test here if empty, since the next lines dereference the optional.
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->tls);
    EXPECT_EQ(secure->name, "a.example") << "checked against the SRV target's name";
    EXPECT_FALSE(UsableRegistry(Service("a", "10.0.0.1", kGood))->tls);
    ServiceInstance noPort = Service("a", "10.0.0.1", kGood);
    noPort.port = 0;
    EXPECT_FALSE(UsableRegistry(noPort));
}

TEST(Discovery, LowestPriorityFirstAndEqualOnesSpread)
{
    std::vector<ServiceInstance> services = {
        Service("late", "10.0.0.3", [] { auto t = kGood; t["pri"] = "30"; return t; }()),
        Service("first", "10.0.0.1", [] { auto t = kGood; t["pri"] = "0"; return t; }()),
        Service("unusable", "10.0.0.9", [] { auto t = kGood; t["api_auth"] = "true"; return t; }()),
        Service("b", "10.0.0.2", kGood),
        Service("c", "10.0.0.4", kGood),
    };
    std::set<std::string> secondSeen;
    // Positions 1 and 2 hold the tied pair. If each order is equally likely, 64 rounds miss one of
    // them with a chance of 2 in 2^64.
    for (int i = 0; i < 64; ++i) {
        const auto found = Registries(services);
        // ASSERT guards the indexing up to found[3] below.
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(found[0].host, "10.0.0.1");
        EXPECT_EQ(found[3].host, "10.0.0.3");
        EXPECT_EQ(found[3].priority, 30);
        secondSeen.insert(found[1].host);
    }
    EXPECT_EQ(secondSeen, (std::set<std::string>{"10.0.0.2", "10.0.0.4"})) << "equal priorities in a random order";
}

TEST(Discovery, NodeTxtHasEveryRecordAndCountersWrap)
{
    ResourceVersions v;
    // One step past 255 must come out as ver_dvc=0 in the list below, not 256.
    v.devices = 255;
    ++v.devices;
    v.self = 7;
    const auto txt = NodeTxt(v);
    const std::vector<std::string> expected = {"api_proto=http", "api_ver=v1.3", "api_auth=false",
                                               "ver_slf=7",      "ver_src=0",    "ver_flw=0",
                                               "ver_dvc=0",      "ver_snd=0",    "ver_rcv=0"};
    // Comparing whole vectors pins the order of the entries too, which the indexes 0 and 2 below
    // rely on.
    EXPECT_EQ(txt, expected);
    EXPECT_EQ(NodeTxt({}, true, true)[0], "api_proto=https");
    EXPECT_EQ(NodeTxt({}, true, true)[2], "api_auth=true");
}

}  // namespace
