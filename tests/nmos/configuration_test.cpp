// SPDX-License-Identifier: GPL-3.0-or-later
// The Configuration API over one converter's model, request by request, with
// the serving core stood in for: what a restore asks of it, in which order,
// and what it answers when the core refuses or a set fails.
#include "nmos/configuration.h"

#include "device/set_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace tarvo::nmos;

namespace {

// Drives Configuration over a real Control whose Admit hooks note each set instead of touching a
// converter. A request goes through Configuration to Control and on to the hook, which hands back
// a ticket; the test then plays the converter by calling Done with that ticket. Control turns the
// event into messages, Configuration takes them and carries the restore on, and the finished
// answer lands in replies. SetUp supplies a first reading, so the model has values to compare a
// data set with.
struct ConfigurationTest : ::testing::Test {
    // setting counts from 0 while property indexes count from 1: a set of 3p11 is noted as setting
    // 10.
    struct Asked {
        std::size_t setting;
        int row;
        uint64_t ticket;
    };
    std::vector<Asked> asked;
    uint64_t nextTicket = 100;
    int identifies = 0;
    Control control{"TVN3A-0001", "converter one",
                    Admit{[this](std::size_t setting, int row, uint64_t) {
                              // The ticket is noted first and advanced in the return, so asked
                              // holds the very number Control waits for.
                              asked.push_back({setting, row, nextTicket});
                              return tarvo::device::Admission{nextTicket++, tarvo::device::WorkKind::Done, {}};
                          },
                          [this](uint64_t) {
                              ++identifies;
                              return tarvo::device::Admission{nextTicket++, tarvo::device::WorkKind::Done, {}};
                          },
                          [] {}}};
    // The device list points at control without owning it, so control is declared first and
    // outlives configuration.
    Configuration configuration{Configuration::Hooks{
        [this] { return std::vector<Configuration::Device>{{"TVN3A-0001", 0, &control}}; }, [](const Output&) {},
        [](int) {}}};
    std::vector<Configuration::Reply> replies;
    static constexpr const char* kRoot = "/x-nmos/configuration/v1.0/TVN3A-0001/rolePaths/";

    // Feeds the model one reading. The firmware number is served as "1.2.3"; usb 0x09 lets
    // settings be written and 0x00 does not. Notifications are dropped, as no test here looks at
    // them.
    void Read(uint8_t usb, uint32_t word = 0x050499A9)
    {
        tarvo::device::Reading r;
        r.firmware = 0x01020300;
        r.ucom = 1002003;
        r.usb = usb;
        r.word = word;
        Output ignored;
        control.Update(r, true, ignored);
    }
    void SetUp() override { Read(0x09); }

    // A null body is sent as an empty text, not as the word null. The answer may come during
    // Handle or after a later Done, so it is collected through the callback.
    void Request(const char* method, const std::string& path, const Json& body = nullptr)
    {
        configuration.Handle(method, kRoot + path, body.is_null() ? "" : body.dump(),
                             [this](Configuration::Reply r) { replies.push_back(std::move(r)); });
    }
    // Needs at least one reply; back() of an empty vector is undefined.
    Json Last() const { return Json::parse(replies.back().body); }
    // Its own GET adds a reply, so a test that counts replies has to count before calling this or
    // clear them after it.
    Json Value(const std::string& path, const std::string& id)
    {
        Request("GET", path + "/properties/" + id + "/value");
        return Last()["value"];
    }
    // The converter's job for `ticket` ended; its answer goes where the node's loop takes it.
    void Done(uint64_t ticket, bool ok)
    {
        tarvo::device::ConverterEvent ev;
        ev.kind = tarvo::device::ConverterEvent::Kind::Written;
        ev.ticket = ticket;
        ev.ok = ok;
        ev.result = ok ? tarvo::device::WorkKind::Done : tarvo::device::WorkKind::WentAway;
        ev.reason = ok ? "" : "the converter went away";
        Output out;
        // Control's answer is a message for the session that asked, and Receive must recognise it
        // as part of the running request.
        control.Done(ev, out);
        for (const Message& m : out.messages)
            EXPECT_TRUE(configuration.Receive(m));
    }
    // The backup of the converter alone, with only these values.
    static Json DataSet(Json values)
    {
        // The values sit under the converter's role path, and Json::array keeps a single entry a
        // list.
        return Json{{"arguments",
                     {{"dataSet", {{"validationFingerprint", nullptr},
                                   {"values", Json::array({Json{{"path", {"root", "converter"}}, {"values", values}}})}}},
                      {"recurse", true},
                      {"restoreMode", 0}}}};
    }
    static Json Holder(int level, int index, Json value)
    {
        return Json{{"id", {{"level", level}, {"index", index}}}, {"value", std::move(value)}};
    }
    // Returns a reference into the answer, so the answer has to live as long as the notices are
    // used.
    static const Json& Notices(const Json& answer) { return answer["value"][0]["notices"]; }
};

TEST_F(ConfigurationTest, ARestoreSetsOneSettingAtATimeEachAfterTheConverterAnsweredThenItsLabel)
{
    // The label comes first in the data set and is still written last. Of the settings, 3p11 goes
    // to row 3, then 3p7 to row 0, and 3p1 is skipped.
    Request("PUT", "root/bulkProperties",
            DataSet(Json::array({Holder(1, 6, "camera 4"), Holder(3, 11, 3), Holder(3, 7, 0), Holder(3, 1, 0)})));
    // 3p1 already holds row 0: not written.
    ASSERT_EQ(asked.size(), 1u) << "only the first setting is asked for before the converter answers";
    EXPECT_EQ(asked[0].setting, 10u);
    EXPECT_EQ(asked[0].row, 3);
    EXPECT_TRUE(replies.empty());
    // The converter's answer is what moves the restore on: the next set is asked for inside this
    // call.
    Done(asked[0].ticket, true);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].setting, 6u);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(Value("root.converter", "1p6"), "converter one") << "the label waits for the settings";
    // Removes the reply of the GET above, so the count below sees the restore's answer alone.
    replies.clear();
    Done(asked[1].ticket, true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    const Json answer = Last();
    EXPECT_EQ(answer["value"][0]["status"], 200);
    EXPECT_TRUE(Notices(answer).empty()) << answer.dump();
    EXPECT_EQ(Value("root.converter", "1p6"), "camera 4");
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ConfigurationTest, ASetThatFailsStopsTheRestoreAndEveryValueLeftSaysSo)
{
    Request("PUT", "root/bulkProperties",
            DataSet(Json::array({Holder(1, 6, "camera 4"), Holder(3, 11, 3), Holder(3, 7, 0)})));
    ASSERT_EQ(asked.size(), 1u);
    // The first of two settings fails, so the second is not tried and the label is not written.
    // The request is answered now instead of waiting further.
    Done(asked[0].ticket, false);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(asked.size(), 1u) << "nothing more is asked of the converter";
    const Json answer = Last();
    EXPECT_EQ(answer["value"][0]["status"], 400);
    // Keyed by property name, as the failed value carries the converter's reason and the two never
    // tried say they were not restored.
    std::map<std::string, std::string> notices;
    for (const Json& n : Notices(answer)) {
        EXPECT_EQ(n["noticeType"], 400);
        notices[n["name"]] = n["noticeMessage"];
    }
    EXPECT_EQ(notices["videoOutputFormat"], "the converter went away");
    EXPECT_NE(notices["audioHeadroom"].find("not restored"), std::string::npos) << answer.dump();
    EXPECT_NE(notices["userLabel"].find("not restored"), std::string::npos) << answer.dump();
    EXPECT_EQ(Value("root.converter", "1p6"), "converter one");
}

TEST_F(ConfigurationTest, WithUsbControlOffNothingIsRestoredInTheCoresWords)
{
    // Replaces the reading from SetUp. The refusal comes from the model itself, before the core is
    // asked.
    Read(0x00);
    for (const char* method : {"PATCH", "PUT"}) {
        replies.clear();
        Request(method, "root/bulkProperties", DataSet(Json::array({Holder(1, 6, "camera 4"), Holder(3, 11, 3)})));
        ASSERT_EQ(replies.size(), 1u) << method << " is answered at once";
        const Json answer = Last();
        EXPECT_EQ(answer["value"][0]["status"], 400) << method;
        // One notice for two values: it goes to the setting, which is what USB control bars,
        // though the label is held back too.
        ASSERT_EQ(Notices(answer).size(), 1u) << answer.dump();
        tarvo::device::SetOutcome disabled;
        disabled.kind = tarvo::device::SetKind::UsbDisabled;
        EXPECT_EQ(Notices(answer)[0]["noticeMessage"], tarvo::device::OutcomeMessage(disabled));
        EXPECT_EQ(Notices(answer)[0]["name"], "videoOutputFormat");
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(Value("root.converter", "1p6"), "converter one") << "not even the label";
}

TEST_F(ConfigurationTest, AWorkerTheDataSetEnablesIsEnabledBeforeItsSettings)
{
    Request("PUT", "root.converter/properties/2p1/value", Json{{"value", false}});
    ASSERT_EQ(Last(), Json({{"status", 200}}));
    // With the worker disabled by the request above, a setting alone is turned down with a notice.
    Request("PATCH", "root/bulkProperties", DataSet(Json::array({Holder(3, 11, 3)})));
    EXPECT_EQ(Notices(Last()).at(0)["noticeMessage"], "the converter's worker is disabled");
    // The setting stands before enabled in this list. Enabled has to be applied first all the
    // same, or the setting would be refused as in the request above.
    Request("PUT", "root/bulkProperties", DataSet(Json::array({Holder(3, 11, 3), Holder(2, 1, true)})));
    ASSERT_EQ(asked.size(), 1u) << Last().dump();
    EXPECT_EQ(Value("root.converter", "2p1"), true);
    Done(asked[0].ticket, true);
    EXPECT_EQ(Last()["value"][0]["status"], 200);
}

TEST_F(ConfigurationTest, ValuesOfTheWrongTypeAreErrorsAndReadOnlyOnesThatDifferWarnings)
{
    // Seven values give six notices. An object for a row, a number for a label, row 99, a null for
    // enabled and the unknown 9p9 are errors (400); the read-only word that differs is a warning
    // (300); the firmware version equals the current one and gets none.
    Request("PATCH", "root/bulkProperties",
            DataSet(Json::array({Holder(3, 11, Json{{"name", "incorrect"}}), Holder(1, 6, 5), Holder(3, 7, 99),
                                 Holder(2, 1, nullptr), Holder(3, 15, 1), Holder(3, 12, "1.2.3"),
                                 Holder(9, 9, 0)})));
    const Json answer = Last();
    std::map<std::string, int> types;
    // The id is part of the key because an unknown property has an empty name. dump() sorts keys,
    // so index stands before level in the texts below.
    for (const Json& n : Notices(answer))
        types[n["name"].get<std::string>() + "@" + n["id"].dump()] = n["noticeType"];
    const std::map<std::string, int> wanted = {
        {"videoOutputFormat@{\"index\":11,\"level\":3}", 400}, {"userLabel@{\"index\":6,\"level\":1}", 400},
        {"audioHeadroom@{\"index\":7,\"level\":3}", 400},     {"enabled@{\"index\":1,\"level\":2}", 400},
        {"settingsWord@{\"index\":15,\"level\":3}", 300},     {"@{\"index\":9,\"level\":9}", 400}};
    EXPECT_EQ(types, wanted) << answer.dump();  // the firmware version is as backed up: no notice
    EXPECT_TRUE(asked.empty());
}

}  // namespace

TEST_F(ConfigurationTest, ABackupTakenWhileTheLedBlinkedBlinksNothingWhenRestored)
{
    // The path picks the beacon, so 3p1 here is its active property and not the converter's first
    // setting. The restore succeeds without calling the identify hook.
    const Json dataSet{{"arguments",
                        {{"dataSet", {{"validationFingerprint", nullptr},
                                      {"values", Json::array({Json{{"path", {"root", "IdentBeacon"}},
                                                                   {"values", Json::array({Holder(3, 1, true)})}}})}}},
                         {"recurse", true},
                         {"restoreMode", 0}}}};
    Request("PUT", "root/bulkProperties", dataSet);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(identifies, 0) << "the beacon's active is state, not configuration";
    EXPECT_EQ(Value("root.IdentBeacon", "3p1"), false);
}
