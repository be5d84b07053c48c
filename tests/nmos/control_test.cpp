// SPDX-License-Identifier: GPL-3.0-or-later
// The device model and its control protocol, message by message, without a socket.
#include "nmos/control.h"
#include "nmos/node.h"
#include "base/text.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

using namespace tarvo::nmos;

namespace {

// The core is stood in for: it admits every set and identify, or refuses
// with `refusal`, and counts the identify times it is asked to end; its own
// admission is tested against real converters in tests/device.
struct ControlTest : ::testing::Test {
    struct Asked {
        bool identify;
        std::size_t setting;
        int row;
        uint64_t session;
        uint64_t ticket;
    };
    std::vector<Asked> asked;
    std::optional<tarvo::device::Admission> refusal;
    uint64_t nextTicket = 100;
    int ended = 0;
    tarvo::device::Admission Take(Asked a)
    {
        if (refusal)
            return *refusal;
        a.ticket = nextTicket++;
        asked.push_back(a);
        return tarvo::device::Admission{a.ticket, tarvo::device::WorkKind::Done, {}};
    }
    Control control{"TVN3A-0001", "converter one",
                    Admit{[this](std::size_t setting, int row, uint64_t session) {
                              return Take(Asked{false, setting, row, session, 0});
                          },
                          [this](uint64_t session) { return Take(Asked{true, 0, 0, session, 0}); },
                          [this] { ++ended; }}};
    Output out;

    void SetUp() override
    {
        tarvo::device::Reading r;
        r.firmware = 0x01020300;
        r.ucom = 1002003;
        r.usb = 0x09;
        r.word = 0x050499A9;
        control.Update(r, true, out);
        out = {};
    }

    // Sends one command; returns its result (the only response), null while it waits
    // for the converter. What else it sent (notifications) stays in `out`.
    Json Call(int oid, int level, int index, Json args, uint64_t session = 1)
    {
        out = {};
        Json message = {{"messageType", 0},
                        {"commands", Json::array({Json{{"handle", 7},
                                                       {"oid", oid},
                                                       {"methodId", {{"level", level}, {"index", index}}},
                                                       {"arguments", args}}})}};
        control.Handle(session, message.dump(), out);
        for (const Message& m : out.messages) {
            const Json reply = Json::parse(m.text);
            if (m.session != session || reply["messageType"] != 1)
                continue;
            EXPECT_EQ(reply["responses"][0]["handle"], 7);
            return reply["responses"][0]["result"];
        }
        return nullptr;  // deferred
    }
    // The values of property `level`p`index` of `oid` notified to `session` in `out`, in order.
    std::vector<Json> Notified(uint64_t session, int oid, int level, int index) const
    {
        std::vector<Json> values;
        for (const Message& m : out.messages) {
            const Json j = Json::parse(m.text);
            if (m.session != session || j["messageType"] != 2)
                continue;
            for (const Json& n : j["notifications"]) {
                if (n["oid"] == oid && n["eventData"]["propertyId"] == Id(level, index))
                    values.push_back(n["eventData"]["value"]);
            }
        }
        return values;
    }
    Json Active() { return Call(kIdentBeaconOid, 1, 1, {{"id", Id(3, 1)}})["value"]; }
    Json SetActive(bool on, uint64_t session = 1)
    {
        return Call(kIdentBeaconOid, 1, 2, {{"id", Id(3, 1)}, {"value", on}}, session);
    }
    // The core's answer to the identify asked for last: admitted, then ended.
    void Identified(bool ok, tarvo::device::WorkKind result = tarvo::device::WorkKind::Done)
    {
        tarvo::device::ConverterEvent done;
        done.kind = tarvo::device::ConverterEvent::Kind::Identified;
        done.ticket = asked.at(asked.size() - 1).ticket;
        done.ok = ok;
        done.result = result;
        done.reason = ok ? "" : "held by another program";
        control.Done(done, out);
    }
    static Json Id(int level, int index) { return {{"level", level}, {"index", index}}; }
};

TEST_F(ControlTest, ErrorsCarryTheStatusTheProtocolGives)
{
    struct Case {
        const char* what;
        int oid, level, index;
        Json args;
        int status;
    } cases[] = {
        {"unknown oid", 99, 1, 1, {{"id", Id(1, 1)}}, 404},
        {"unknown property", kRootOid, 1, 1, {{"id", Id(9, 9)}}, 502},
        {"converter property on the root", kRootOid, 1, 1, {{"id", Id(3, 1)}}, 502},
        {"unknown method", kRootOid, 9, 9, Json::object(), 501},
        {"read-only property", kRootOid, 1, 2, {{"id", Id(1, 2)}, {"value", 5}}, 405},
        {"read-only converter value", kConverterOid, 1, 2, {{"id", Id(3, kFirmwareIndex)}, {"value", "9.9.9"}}, 405},
        {"setting beyond its items", kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", 2}}, 417},
        {"setting not a number", kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", "Off"}}, 417},
        {"label not a string", kRootOid, 1, 2, {{"id", Id(1, 6)}, {"value", 3}}, 417},
        {"id not a property id", kRootOid, 1, 1, {{"id", "classId"}}, 417},
        {"sequence index beyond", kRootOid, 1, 3, {{"id", Id(2, 2)}, {"index", 4}}, 414},
        {"sequence method on a value", kRootOid, 1, 7, {{"id", Id(1, 2)}}, 406},
        {"adding to a read-only sequence", kRootOid, 1, 5, {{"id", Id(2, 2)}, {"value", 1}}, 405},
        {"unknown class", kClassManagerOid, 3, 1, {{"classId", {1, 9}}, {"includeInherited", true}}, 417},
    };
    for (const Case& c : cases) {
        const Json result = Call(c.oid, c.level, c.index, c.args);
        EXPECT_EQ(result["status"], c.status) << c.what;
        EXPECT_TRUE(result["errorMessage"].is_string()) << c.what;
    }
}

TEST_F(ControlTest, ProtocolErrorsAnswerWithAnErrorMessage)
{
    for (const char* text : {"{", "[]", "{\"messageType\":7}", "{\"messageType\":0,\"commands\":[]}",
                             "{\"messageType\":0,\"commands\":[{\"handle\":999999,\"oid\":1,\"methodId\":{\"level\":1,"
                             "\"index\":1},\"arguments\":{\"id\":{\"level\":1,\"index\":2}}}]}",
                             "{\"messageType\":0,\"commands\":[{\"handle\":\"x\",\"oid\":1}]}"}) {
        out = {};
        control.Handle(3, text, out);
        ASSERT_EQ(out.messages.size(), 1u) << text;
        const Json reply = Json::parse(out.messages[0].text);
        EXPECT_EQ(reply["messageType"], 5) << text;
        EXPECT_EQ(reply["status"], 400) << text;
        EXPECT_EQ(out.messages[0].session, 3u);
    }
}

TEST_F(ControlTest, GetsReadValuesAndModel)
{
    EXPECT_EQ(Call(kRootOid, 1, 1, {{"id", Id(1, 1)}})["value"], Json({1, 1}));
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(1, 1)}})["value"], Json(kConverterClass));
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(3, kWordIndex)}})["value"], 0x050499A9);
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(3, kFirmwareIndex)}})["value"], "1.2.3");
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(3, kUsbControlIndex)}})["value"], true);
    EXPECT_EQ(Call(kDeviceManagerOid, 1, 1, {{"id", Id(3, 4)}})["value"], "TVN3A-0001");
    const Json members = Call(kRootOid, 1, 1, {{"id", Id(2, 2)}})["value"];
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[2]["role"], "converter");
    EXPECT_EQ(members[3]["role"], "IdentBeacon");
    EXPECT_EQ(members[3]["classId"], Json({1, 2, 1}));
    EXPECT_EQ(members[3]["oid"], kIdentBeaconOid);
    EXPECT_EQ(Call(kRootOid, 1, 7, {{"id", Id(2, 2)}})["value"], 4);
    EXPECT_EQ(Call(kRootOid, 2, 2, {{"path", {"ClassManager"}}})["value"][0]["oid"], kClassManagerOid);
    // Both workers: the converter and its beacon.
    EXPECT_EQ(Call(kRootOid, 2, 4, {{"classId", {1, 2}}, {"includeDerived", true}, {"recurse", true}})["value"].size(),
              2u);
    const Json inherited = Call(kClassManagerOid, 3, 1, {{"classId", kConverterClass}, {"includeInherited", true}});
    EXPECT_EQ(inherited["value"]["properties"].size(), 8u + 1u + 15u);
}

TEST_F(ControlTest, SettingSetWaitsForTheConverterAndNotifiesSubscribers)
{
    out = {};
    control.Handle(2, R"({"messageType":3,"subscriptions":[4,99]})", out);
    EXPECT_EQ(Json::parse(out.messages.at(0).text)["subscriptions"], Json({4}));
    EXPECT_TRUE(control.Watched());

    // Video Output Format (the eleventh) to row 3: deferred until the converter answers.
    EXPECT_TRUE(Call(kConverterOid, 1, 2, {{"id", Id(3, 11)}, {"value", 3}}).is_null());
    ASSERT_EQ(asked.size(), 1u);
    const Asked job = asked[0];
    EXPECT_FALSE(job.identify);
    EXPECT_EQ(job.setting, 10u);
    EXPECT_EQ(job.row, 3);

    out = {};
    tarvo::device::Reading after;
    after.word = 0x050499A9 ^ 0x1;  // any other word: the subscriber hears of each changed value
    control.Update(after, true, out);
    tarvo::device::ConverterEvent done;
    done.kind = tarvo::device::ConverterEvent::Kind::Written;
    done.ticket = job.ticket;
    done.ok = true;
    done.outcome.kind = tarvo::device::SetKind::Written;
    control.Done(done, out);
    bool notified = false, answered = false;
    for (const Message& m : out.messages) {
        const Json j = Json::parse(m.text);
        if (j["messageType"] == 2 && m.session == 2u && j["notifications"][0]["eventData"]["propertyId"] == Id(3, kWordIndex))
            notified = true;
        if (j["messageType"] == 1 && m.session == 1u && j["responses"][0]["result"]["status"] == 200)
            answered = true;
    }
    EXPECT_TRUE(notified);
    EXPECT_TRUE(answered);

    control.Close(2);
    EXPECT_FALSE(control.Watched());
}

// A controller that narrows its subscriptions hears only of what it kept.
TEST_F(ControlTest, ASubscriptionListReplacesTheOneBefore)
{
    const struct {
        const char* then;  // the second list
        Json kept;
        bool hearsWord, hearsState;  // of the converter's word, of the device manager's state
    } cases[] = {
        {R"([2])", Json({2}), false, true},
        {R"([])", Json::array(), false, false},
        {R"([4])", Json({4}), true, false},
    };
    uint32_t word = 0x050499A9;
    bool online = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        out = {};
        control.Handle(2, R"({"messageType":3,"subscriptions":[2,4]})", out);
        control.Handle(2, std::string(R"({"messageType":3,"subscriptions":)") + c.then + "}", out);
        ASSERT_EQ(out.messages.size(), 2u);
        EXPECT_EQ(Json::parse(out.messages[1].text)["subscriptions"], c.kept);
        EXPECT_EQ(control.Subscribed(2), !c.kept.empty());

        out = {};
        tarvo::device::Reading r;
        r.word = word ^= 0x1;
        online = !online;
        control.Update(r, online, out);
        bool heardWord = false, heardState = false;
        for (const Message& m : out.messages) {
            ASSERT_EQ(m.session, 2u);
            const Json n = Json::parse(m.text)["notifications"][0];
            heardWord = heardWord || (n["oid"] == kConverterOid && n["eventData"]["propertyId"] == Id(3, kWordIndex));
            heardState = heardState || n["oid"] == kDeviceManagerOid;
        }
        EXPECT_EQ(heardWord, c.hearsWord);
        EXPECT_EQ(heardState, c.hearsState);
    }
}

// A read that got some values but not others (a converter that answered one
// command and not the next) keeps the last known ones: a controller sees no
// value turn null, and hears of no change.
TEST_F(ControlTest, AValueThatCouldNotBeReadKeepsItsLastKnownOne)
{
    control.Handle(2, R"({"messageType":3,"subscriptions":[2,4]})", out);
    const struct {
        const char* missing;
        int index;
        Json value;
    } cases[] = {
        {"firmware", kFirmwareIndex, "1.2.3"},
        {"uCOM", kUcomIndex, Json()},  // its text, read before
        {"USB control", kUsbControlIndex, true},
        {"word", kWordIndex, 0x050499A9},
        {"a setting", 1, Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        const Json before = Call(kConverterOid, 1, 1, {{"id", Id(3, c.index)}})["value"];
        ASSERT_FALSE(before.is_null());
        if (!c.value.is_null()) {
            EXPECT_EQ(before, c.value);
        }
        tarvo::device::Reading r;
        r.firmware = 0x01020300;
        r.ucom = 1002003;
        r.usb = 0x09;
        r.word = 0x050499A9;
        if (c.index == kFirmwareIndex)
            r.firmware.reset();
        else if (c.index == kUcomIndex)
            r.ucom.reset();
        else if (c.index == kUsbControlIndex)
            r.usb.reset();
        else
            r.word.reset();
        out = {};
        control.Update(r, true, out);
        EXPECT_TRUE(out.messages.empty()) << out.messages.front().text;
        EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(3, c.index)}})["value"], before);
    }
    // Nothing read at all, as when a converter is listed before its first read.
    out = {};
    control.Update({}, true, out);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(3, kWordIndex)}})["value"], 0x050499A9);
}

TEST_F(ControlTest, EachRefusalOfTheCoreHasItsStatusAndItsWords)
{
    using W = tarvo::device::WorkKind;
    const struct {
        W kind;
        int status;
    } cases[] = {
        {W::Offline, 503},      {W::UsbDisabled, 406}, {W::UsbUnknown, 500}, {W::OutOfRange, 417},
        {W::OwnerBusy, 413},    {W::QueueFull, 503},   {W::NoSuchConverter, 503},
    };
    // A set, the identify method and the beacon's active set to true.
    const char* const ways[] = {"set", "identify", "beacon"};
    for (const auto& c : cases) {
        refusal = tarvo::device::Admission{0, c.kind, "the core's words"};
        for (const char* way : ways) {
            const std::string w = way;
            const Json result = w == "identify" ? Call(kConverterOid, 3, kIdentifyMethod, Json::object())
                                : w == "beacon" ? SetActive(true)
                                                : Call(kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", 1}});
            EXPECT_EQ(result["status"], c.status) << static_cast<int>(c.kind) << " " << way;
            EXPECT_EQ(result["errorMessage"], "the core's words") << way;
        }
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(Active(), false) << "a refused identify leaves the beacon off";
}

TEST_F(ControlTest, AnEndedSetIsAnsweredWithTheStatusItsOutcomeCallsFor)
{
    using W = tarvo::device::WorkKind;
    using S = tarvo::device::SetKind;
    const struct {
        const char* what;
        bool ok;
        W result;
        S outcome;
        int status;
    } cases[] = {
        {"written", true, W::Done, S::Written, 200},
        {"held already", true, W::Done, S::NoChange, 200},
        {"the switch turned away meanwhile", false, W::Done, S::UsbDisabled, 406},
        {"write failed", false, W::Done, S::WriteFailed, 500},
        {"left neither word", false, W::Done, S::WriteLeftOther, 500},
        {"read back another word", false, W::Done, S::ReadBackMismatch, 500},
        {"state unreadable", false, W::Done, S::UsbStateUnreadable, 500},
        {"held by another program", false, W::InUse, S::ReadFailed, 503},
        {"unplugged meanwhile", false, W::WentAway, S::ReadFailed, 503},
        {"would not open", false, W::OpenFailed, S::ReadFailed, 500},
    };
    for (const auto& c : cases) {
        asked.clear();
        EXPECT_TRUE(Call(kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", 1}}).is_null()) << c.what;
        ASSERT_EQ(asked.size(), 1u);
        tarvo::device::ConverterEvent done;
        done.kind = tarvo::device::ConverterEvent::Kind::Written;
        done.ticket = asked[0].ticket;
        done.ok = c.ok;
        done.result = c.result;
        done.outcome.kind = c.outcome;
        done.reason = c.ok ? "" : std::string("because: ") + c.what;
        out = {};
        control.Done(done, out);
        ASSERT_EQ(out.messages.size(), 1u) << c.what;
        const Json result = Json::parse(out.messages[0].text)["responses"][0]["result"];
        EXPECT_EQ(result["status"], c.status) << c.what;
        if (!c.ok) {
            EXPECT_EQ(result["errorMessage"], done.reason) << c.what;
        }
    }
}

TEST_F(ControlTest, ADisabledWorkerRefusesSetsBeforeTheCoreIsAsked)
{
    // Each worker has its own enabled: the beacon's leaves the converter's settings alone, and back.
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 2, {{"id", Id(2, 1)}, {"value", false}})["status"], 200);
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 1, {{"id", Id(2, 1)}})["value"], false);
    EXPECT_EQ(Call(kConverterOid, 1, 1, {{"id", Id(2, 1)}})["value"], true);
    EXPECT_EQ(SetActive(true)["status"], 406);
    EXPECT_EQ(SetActive(false)["status"], 406);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(Call(kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", 1}}).is_null());
    EXPECT_EQ(asked.size(), 1u);

    asked.clear();
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 2, {{"id", Id(2, 1)}, {"value", true}})["status"], 200);
    EXPECT_EQ(Call(kConverterOid, 1, 2, {{"id", Id(2, 1)}, {"value", false}})["status"], 200);
    EXPECT_EQ(Call(kConverterOid, 1, 2, {{"id", Id(3, 1)}, {"value", 1}})["status"], 406);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(SetActive(true).is_null()) << "the beacon's own worker is enabled";
    EXPECT_EQ(asked.size(), 1u);
}

// What each class's descriptor lists is what the objects answer: every property
// gets a value of the type it names (a type the class manager hands out), and
// Set is refused with Readonly exactly where the descriptor says read-only.
TEST_F(ControlTest, EveryPropertyAnswersAsItsDescriptorSays)
{
    const auto conforms = [](const Json& value, const std::string& type) {
        const Json d = FindDatatype(type, true);
        if (d["type"] == 3) {
            for (const Json& item : d["items"]) {
                if (item["value"] == value)
                    return true;
            }
            return false;
        }
        if (d["type"] == 2)
            return value.is_object();
        std::string base = type;
        while (FindDatatype(base, false)["type"] == 1) {
            if (FindDatatype(base, false)["isSequence"] == true)
                return value.is_array();
            base = FindDatatype(base, false)["parentType"].get<std::string>();
        }
        if (base == "NcBoolean")
            return value.is_boolean();
        if (base == "NcString")
            return value.is_string();
        return value.is_number_unsigned();  // every other primitive here is unsigned
    };
    for (const int oid : {kRootOid, kDeviceManagerOid, kClassManagerOid, kConverterOid, kIdentBeaconOid}) {
        const Json classId = Call(oid, 1, 1, {{"id", Id(1, 1)}})["value"];
        const Json descriptor = Call(kClassManagerOid, 3, 1, {{"classId", classId}, {"includeInherited", true}});
        ASSERT_EQ(descriptor["status"], 200) << classId;
        for (const Json& p : descriptor["value"]["properties"]) {
            SCOPED_TRACE(std::to_string(oid) + " " + p["name"].get<std::string>());
            const Json got = Call(oid, 1, 1, {{"id", p["id"]}});
            ASSERT_EQ(got["status"], 200);
            const Json& value = got["value"];
            if (!p["typeName"].is_null()) {
                const std::string type = p["typeName"].get<std::string>();
                ASSERT_FALSE(FindDatatype(type, false).is_null()) << type;
                if (value.is_null())
                    EXPECT_TRUE(p["isNullable"].get<bool>());
                else if (p["isSequence"].get<bool>())
                    EXPECT_TRUE(value.is_array() && std::all_of(value.begin(), value.end(), [&](const Json& v) {
                        return conforms(v, type);
                    })) << value.dump().substr(0, 200);
                else
                    EXPECT_TRUE(conforms(value, type)) << value;
            }
            const Json set = Call(oid, 1, 2, {{"id", p["id"]}, {"value", value}});
            if (p["isReadOnly"].get<bool>())
                EXPECT_EQ(set["status"], 405);
            else
                EXPECT_TRUE(set.is_null() || set["status"] == 200) << set;  // a setting's write waits for the converter
        }
    }
}

// The identification beacon as its feature set defines it: an NcWorker with one
// writable, non-nullable boolean, nothing else of its own.
TEST_F(ControlTest, TheBeaconIsAnIdentBeaconWithItsClassInTheClassManager)
{
    const Json own = Call(kClassManagerOid, 3, 1, {{"classId", {1, 2, 1}}, {"includeInherited", false}});
    ASSERT_EQ(own["status"], 200);
    const Json& c = own["value"];
    EXPECT_EQ(c["name"], "NcIdentBeacon");
    EXPECT_TRUE(c["fixedRole"].is_null());
    EXPECT_EQ(c["methods"], Json::array());
    EXPECT_EQ(c["events"], Json::array());
    ASSERT_EQ(c["properties"].size(), 1u);
    const Json& active = c["properties"][0];
    EXPECT_EQ(active["id"], Id(3, 1));
    EXPECT_EQ(active["name"], "active");
    EXPECT_EQ(active["typeName"], "NcBoolean");
    EXPECT_EQ(active["isReadOnly"], false);
    EXPECT_EQ(active["isNullable"], false);
    EXPECT_EQ(active["isSequence"], false);
    EXPECT_EQ(active["isDeprecated"], false);
    EXPECT_TRUE(active["constraints"].is_null());
    // It inherits NcObject's eight and NcWorker's enabled.
    const Json all = Call(kClassManagerOid, 3, 1, {{"classId", {1, 2, 1}}, {"includeInherited", true}});
    EXPECT_EQ(all["value"]["properties"].size(), 8u + 1u + 1u);
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 1, {{"id", Id(1, 1)}})["value"], Json({1, 2, 1}));
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 1, {{"id", Id(1, 4)}})["value"], kRootOid);
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 1, {{"id", Id(1, 5)}})["value"], "IdentBeacon");
    EXPECT_EQ(Active(), false);
    // The converter's 3p1 is a setting, not the beacon's.
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 1, {{"id", Id(3, 2)}})["status"], 502);
    EXPECT_TRUE(SetActive(true).is_null());
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 2, {{"id", Id(3, 1)}, {"value", 1}})["status"], 417);
    EXPECT_EQ(Call(kIdentBeaconOid, 1, 2, {{"id", Id(3, 1)}, {"value", nullptr}})["status"], 417);
}

// active follows the core's identify time, whoever began it: true from the
// blink's start, false at its end, each change notified; a Set of true is the
// identify method's work and is answered as it is.
TEST_F(ControlTest, ActiveIdentifiesThroughTheCoreAndFollowsItsTime)
{
    out = {};
    control.Handle(2, R"({"messageType":3,"subscriptions":[5]})", out);

    EXPECT_TRUE(SetActive(true).is_null()) << "answered once the LED blinks";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].identify);
    EXPECT_EQ(asked[0].session, 1u);
    EXPECT_EQ(Active(), false) << "not before the core says it blinks";
    out = {};
    control.Blinking(true, out);
    Identified(true);
    EXPECT_EQ(Notified(2, kIdentBeaconOid, 3, 1), std::vector<Json>{true});
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[1].session, 1u);
    EXPECT_EQ(Json::parse(out.messages[1].text)["responses"][0]["result"]["status"], 200);
    EXPECT_EQ(Active(), true);

    out = {};
    control.Blinking(false, out);
    EXPECT_EQ(Notified(2, kIdentBeaconOid, 3, 1), std::vector<Json>{false}) << "the blink ended by itself";
    EXPECT_EQ(Active(), false);

    // The vendor method's blink is the beacon's too.
    asked.clear();
    EXPECT_TRUE(Call(kConverterOid, 3, kIdentifyMethod, Json::object()).is_null());
    out = {};
    control.Blinking(true, out);
    Identified(true);
    EXPECT_EQ(Notified(2, kIdentBeaconOid, 3, 1), std::vector<Json>{true});
    // Unplugged in the blink: the LED went with it.
    out = {};
    control.Update({}, false, out);
    EXPECT_EQ(Notified(2, kIdentBeaconOid, 3, 1), std::vector<Json>{false});
    EXPECT_EQ(Active(), false);

    // An identify that could not blink is answered with its status; active stays false.
    control.Update({}, true, out);
    asked.clear();
    EXPECT_TRUE(SetActive(true).is_null());
    out = {};
    Identified(false, tarvo::device::WorkKind::InUse);
    ASSERT_EQ(out.messages.size(), 1u);
    const Json result = Json::parse(out.messages[0].text)["responses"][0]["result"];
    EXPECT_EQ(result["status"], 503);
    EXPECT_EQ(result["errorMessage"], "held by another program");
    EXPECT_EQ(Active(), false);
}

TEST_F(ControlTest, WritingFalseEndsTheIdentifyTimeEarly)
{
    out = {};
    control.Handle(2, R"({"messageType":3,"subscriptions":[5]})", out);
    // Nothing blinks: nothing to end, and the core is not asked.
    EXPECT_EQ(SetActive(false)["status"], 200);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(Notified(2, kIdentBeaconOid, 3, 1).empty());

    EXPECT_TRUE(SetActive(true).is_null());
    control.Blinking(true, out);
    Identified(true);
    const Json result = SetActive(false);
    EXPECT_EQ(result["status"], 200) << result;
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(Notified(2, kIdentBeaconOid, 3, 1), std::vector<Json>{false});
    EXPECT_EQ(Active(), false) << "a Get after the Set agrees with it";
    // The core's own end comes after: no second notification.
    out = {};
    control.Blinking(false, out);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_TRUE(asked.size() == 1u) << "ending asks for no identify";
}

TEST_F(ControlTest, EachSettingsItemIsAnNcNameDescribedByItsOptionText)
{
    for (std::size_t k = 0; k < tarvo::settings::kSettingCount; ++k) {
        const auto& s = tarvo::settings::kSettings[k];
        const Json type =
            Call(kClassManagerOid, 3, 2, {{"name", SettingDatatype(k)}, {"includeInherited", false}})["value"];
        ASSERT_EQ(type["items"].size(), static_cast<std::size_t>(s.count)) << k;
        std::set<std::string> names;
        for (int row = 0; row < s.count; ++row) {
            const Json& item = type["items"][static_cast<std::size_t>(row)];
            const std::string name = item["name"];
            SCOPED_TRACE(name);
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
                      std::string::npos);
            EXPECT_TRUE(names.insert(name).second) << "each name once in its enumeration";
            EXPECT_EQ(item["description"], tarvo::text::WideToUtf8(s.items[row].text));
            EXPECT_EQ(item["value"], row);
        }
    }
}

TEST_F(ControlTest, AFieldNoOptionNamesIsNullNotTheFirstOption)
{
    // A word in which one setting holds a pattern without an entry.
    std::size_t k = 0;
    uint32_t word = 0x050499A9;
    for (; k < tarvo::settings::kSettingCount; ++k) {
        const auto& s = tarvo::settings::kSettings[k];
        for (uint32_t v = s.mask();; v = (v - 1) & s.mask()) {
            word = (0x050499A9 & ~s.mask()) | v;
            if (!tarvo::settings::HasEntry(s, word) || v == 0)
                break;
        }
        if (!tarvo::settings::HasEntry(s, word))
            break;
    }
    ASSERT_LT(k, tarvo::settings::kSettingCount) << "every pattern of every setting has an entry";
    tarvo::device::Reading r;
    r.word = word;
    control.Update(r, true, out);
    const int index = static_cast<int>(k) + 1;
    const Json held = Call(kConverterOid, 1, 1, {{"id", Id(3, index)}});
    EXPECT_EQ(held["status"], 200);
    EXPECT_TRUE(held["value"].is_null()) << held;
}

TEST(NodeTest, IdsStayTheSameAcrossRuns)
{
    Node a({{"127.0.0.1"}, 8080, "rack-1"}), b({{"127.0.0.1"}, 8080, "rack-1"}), c({{"127.0.0.1"}, 8080, "rack-2"});
    EXPECT_EQ(a.Id(), b.Id());
    EXPECT_NE(a.Id(), c.Id());
    EXPECT_EQ(a.AddDevice(0, "TVN3A-0001", "x").id, b.AddDevice(5, "TVN3A-0001", "y").id);
    EXPECT_EQ(a.Get("/x-nmos/node/v1.3/devices/").body.size(), 1u);
    EXPECT_EQ(a.Get("/x-nmos/node/v1.3/devices/" + a.Devices().at(0).id).status, 200);
    EXPECT_EQ(a.Get("/x-nmos/node/v1.3/senders/nothing").status, 404);
    // Each converter is told apart by its asset tags.
    a.AddDevice(1, "port-1-2.3", "z");
    const Json devices = a.Get("/x-nmos/node/v1.3/devices").body;
    const std::string instance = "urn:x-nmos:tag:asset:instance-id/v1.0";
    EXPECT_EQ(devices[0]["tags"][instance], Json({"TVN3A-0001"}));
    EXPECT_EQ(devices[1]["tags"][instance], Json({"port-1-2.3"}));
}

}  // namespace
