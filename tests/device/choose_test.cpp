// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing converters as users name them, over a rack of virtual converters.
#include "device/choose.h"
#include "device/device_manager.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tarvo::device::Choice;
using tarvo::device::ChooseConverters;
using tarvo::sim::Identity;
using tarvo::sim::VirtualConverter;
using tarvo::testing::TempDir;

namespace {

Identity Converter(const char* serial, const char* port = nullptr)
{
    Identity identity;
    identity.serial = serial;
    if (port)
        identity.port = port;
    return identity;
}

}  // namespace

TEST(Choose, EachFormAndEachRefusal)
{
    // "0001" is converter 0's serial and, as a number, index 1; S2 is shared.
    const std::vector<Identity> identities = {Converter("0001"), Converter("0000", "1-2.3"), Converter("S2"),
                                              Converter("S2")};
    TempDir dir;
    std::vector<std::unique_ptr<VirtualConverter>> converters;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        converters.push_back(std::make_unique<VirtualConverter>(identities[i]));
        paths.push_back(dir.File("vc" + std::to_string(i) + ".sock"));
        ASSERT_TRUE(converters.back()->Listen(paths.back()));
    }
    CDeviceManager manager({std::make_shared<tarvo::hid::VirtualTransport>(paths)});
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 4);

    using S = Choice::Status;
    struct Case {
        std::vector<std::string> wanted;
        bool all;
        S status;
        std::vector<int> indices;
        const char* message;  // a part of it
    };
    const Case cases[] = {
        {{}, false, S::Ok, {0}, ""},
        {{}, true, S::Ok, {0, 1, 2, 3}, ""},
        {{"all"}, false, S::Ok, {0, 1, 2, 3}, ""},
        {{"index:2", "serial:0000"}, false, S::Ok, {2, 1}, ""},
        {{"0", "index:0", "serial:0001"}, false, S::Ok, {0}, ""},  // one converter named thrice
        {{"port:1-2.3"}, false, S::Ok, {1}, ""},
        {{"1-2.3"}, false, S::Ok, {1}, ""},
        {{"index:9"}, false, S::NoMatch, {}, "no converter matches \"index:9\" (4 found"},
        {{"serial:NOPE"}, false, S::NoMatch, {}, "no converter matches"},
        {{"seral:0001"}, false, S::BadForm, {}, "unknown form \"seral:\""},
        {{"0001"}, false, S::Ambiguous, {}, "could mean converter 0 (serial 0001"},
        {{"S2"}, false, S::Ambiguous, {}, "several converters have the serial number \"S2\""},
        {{"serial:S2"}, false, S::Ambiguous, {}, "choose one by index:N, path:P or port:P"},
        {{"0", "seral:x"}, false, S::BadForm, {}, "unknown form"},
        {{"index:x"}, false, S::BadForm, {}, "\"index:x\" names no index"},
        {{"index:"}, false, S::BadForm, {}, "names no index"},
        // A path as the same file, however it is spelled; one that names nothing by its text.
        {{"path:" + paths[2]}, false, S::Ok, {2}, ""},
        {{"path:" + dir.File("/vc2.sock")}, false, S::Ok, {2}, ""},
        {{dir.File("./vc3.sock")}, false, S::Ok, {3}, ""},
        {{"path:" + dir.File("gone.sock")}, false, S::NoMatch, {}, "no converter matches"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted.empty() ? std::string("(none)") : c.wanted.front());
        const Choice got = ChooseConverters(manager, c.wanted, c.all);
        EXPECT_EQ(got.status, c.status) << got.message;
        if (c.status == S::Ok) {
            EXPECT_EQ(got.indices, c.indices);
        }
        EXPECT_NE(got.message.find(c.message), std::string::npos) << got.message;
    }
    // Of several values, one that names no converter is passed over and said why.
    const Choice some = ChooseConverters(manager, {"serial:NOPE", "index:2", "serial:GONE"}, false);
    EXPECT_EQ(some.status, S::Ok) << some.message;
    EXPECT_EQ(some.indices, std::vector<int>{2});
    ASSERT_EQ(some.missing.size(), 2u);
    EXPECT_NE(some.missing[0].find("no converter matches \"serial:NOPE\""), std::string::npos) << some.missing[0];
    EXPECT_NE(some.missing[1].find("\"serial:GONE\""), std::string::npos) << some.missing[1];
    const Choice gone = ChooseConverters(manager, {"serial:NOPE", "serial:GONE"}, false);
    EXPECT_EQ(gone.status, S::NoMatch);
    EXPECT_NE(gone.message.find("\"serial:GONE\""), std::string::npos) << gone.message;
    EXPECT_EQ(gone.missing, std::vector<std::string>{some.missing[0]});
    EXPECT_EQ(ChooseConverters(manager, {"serial:NOPE", "seral:x"}, false).status, S::BadForm);

    EXPECT_EQ(tarvo::device::ConverterLabel(1, *manager.GetDevice(1)),
              "converter 1 (serial 0000, port 1-2.3, " + paths[1] + ")");

    CDeviceManager none(std::vector<std::shared_ptr<tarvo::hid::Transport>>{});
    none.Enumerate();
    EXPECT_EQ(ChooseConverters(none, {}, false).status, S::NoneFound);
}
