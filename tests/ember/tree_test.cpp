// SPDX-License-Identifier: GPL-3.0-or-later
// The provider's tree without sockets or converters: requests and converter
// events in, the Glow it answers and what it hands the serving core out (the
// core's own admission is tested against real converters in tests/device).
#include "ember/glow.h"
#include "ember/tree.h"
#include "settings/settings.h"
#include "tests/ember/glow_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvo::ember;
using tarvo::device::ConverterEvent;
using tarvo::device::Reading;
using tarvo::testing::Reader;
using tarvo::testing::Seen;
using K = glow::Request::Kind;
using E = ConverterEvent::Kind;

// Fills only the fields shared by the events used here. A test that needs `ok`, `ticket`,
// `reading` or `serial` sets it on the result, so those keep their defaults otherwise.
ConverterEvent Ev(E kind, int id, std::string identifier = {}, std::string description = {})
{
    ConverterEvent ev;
    ev.kind = kind;
    ev.id = id;
    ev.identifier = std::move(identifier);
    ev.description = std::move(description);
    return ev;
}

constexpr uint32_t kSettingsWord = 0x050499A9;  // every field on an entry
// With the first state a converter's settings are expected to be read-write, with the second
// read-only; the tests pass them to Read to turn the switch.
constexpr uint8_t kUsbOn = 0x09, kUsbOff = 0x00;

// What the tree handed the core: a set (setting, row) or an identify.
struct Asked {
    // When true, `setting` and `row` are plain zeros and mean nothing.
    bool identify;
    int converter;
    // An index from 0, one less than the parameter's number in a path: 1.1.10 arrives here as 9.
    std::size_t setting;
    int row;
    uint64_t consumer;
    // Given out by Take. A later Written or Identified event that carries the same ticket is what
    // finishes this piece of work.
    uint64_t ticket;
};

// A tree with consumers 1 and 2 and `count` converters, read once. The core
// admits every set and identify, unless `refusal` says otherwise.
struct Fixture {
    // The tree keeps callbacks that reach into this object through `this`, so a Fixture must stay
    // where it was built. Its log and admission callbacks only append to `log` and `asked`, which
    // lets a test check what the tree decided apart from what it sent.
    explicit Fixture(TreeOptions o = {}, int count = 2)
        : tree(o, [this](const std::string& line) { log.push_back(line); },
               Admit{[this](int converter, std::size_t setting, int row, uint64_t consumer) {
                         // The 0 at the end is a place for the ticket, which Take fills in on its
                         // own copy once the work is admitted.
                         return Take(Asked{false, converter, setting, row, consumer, 0});
                     },
                     [this](int converter, uint64_t consumer) {
                         return Take(Asked{true, converter, 0, 0, consumer, 0});
                     }})
    {
        // These names turn up in the log lines that tests search, such as "consumer-1 follows 4
        // paths".
        tree.Connect(1, "consumer-1");
        tree.Connect(2, "consumer-2");
        for (int id = 0; id < count; ++id) {
            // Online alone does not show a converter to consumers; the read after it does. Ids
            // start at 0 and numbers at 1, so id 0 is served as 1.1 and id 1 as 1.2.
            Event(Ev(E::Online, id, "SERIAL" + std::to_string(id), "a converter"));
            Read(id, kSettingsWord, kUsbOn);
        }
        // A scan event is about no single converter, hence the id -1. What the setup caused is
        // then thrown away, so that a test sees only the results of its own requests.
        Event(Ev(E::Scanned, -1));
        out = {};
        log.clear();
    }

    // Stands in for the core's admission of both sets and identifies.
    tarvo::device::Admission Take(Asked one)
    {
        // Returned before a ticket is used or the work is recorded, so `asked` staying empty
        // proves that nothing was taken on.
        if (refusal)
            return *refusal;
        one.ticket = nextTicket++;
        asked.push_back(one);
        return tarvo::device::Admission{one.ticket, tarvo::device::WorkKind::Done, {}};
    }
    // Messages are added to `out` behind those already there. Two events in a row can therefore be
    // checked together, and a test that wants only the second calls Clear in between.
    void Event(ConverterEvent ev) { tree.Converter(ev, out); }
    void Read(int id, uint32_t word, uint8_t usb)
    {
        // All but the word and the switch is the same in each read, so a change that followers
        // hear of comes from one of those two.
        ConverterEvent ev = Ev(E::Read, id);
        ev.reading = Reading{0x01020300, 1002003, word, usb};
        Event(ev);
    }
    void Ask(Tree::ConsumerId c, K kind, Path path, glow::Value value = {})
    {
        glow::Request r;
        r.kind = kind;
        r.path = std::move(path);
        r.value = value;
        // Set for every kind of request, because an invoke without an id is refused. Only invokes
        // are expected to make use of it.
        r.invocationId = 7;
        tree.Request(c, r, out);
    }
    // What consumer `c` was sent since the last call, element by element.
    std::vector<Seen> To(Tree::ConsumerId c)
    {
        // Flattens the messages in the order they were produced, and each message in the order the
        // reader lists its elements, so position in the result can be tested.
        std::vector<Seen> seen;
        for (const auto& m : out.messages) {
            if (m.consumer != c)
                continue;
            for (const Seen& s : Reader(m.glow).elements)
                seen.push_back(s);
        }
        // The messages stay in `out`: a second call without Clear returns them again.
        return seen;
    }
    // Counts messages, not elements. An answer for a path that does not exist has no elements but
    // still counts as one, which To cannot show.
    std::size_t MessagesTo(Tree::ConsumerId c) const
    {
        std::size_t n = 0;
        for (const auto& m : out.messages)
            n += m.consumer == c;
        return n;
    }
    void Clear() { out = {}; }

    // These four stand before `tree` on purpose: members are built in order of declaration and
    // destroyed in reverse, so whatever the tree's callbacks touch exists for as long as the tree
    // does.
    std::vector<std::string> log;
    std::vector<Asked> asked;
    // While set, every set and identify is refused with it; empty means admit all.
    std::optional<tarvo::device::Admission> refusal;
    uint64_t nextTicket = 100;
    Tree tree;
    Tree::Output out;
};

// Keeps order and repeats, so comparing with a list of paths also checks that nothing came twice
// or out of order.
std::vector<Path> Paths(const std::vector<Seen>& seen)
{
    std::vector<Path> paths;
    for (const Seen& s : seen)
        paths.push_back(s.path);
    return paths;
}

// Each kind of path is asked for once. A path that leads nowhere must still get one message, only
// an empty one, since a consumer waits for some answer to each request.
TEST(Tree, GetDirectoryAnswersWithTheChildrenAtTheRootNeverTheNodeItself)
{
    const struct {
        const char* name;
        Path path;
        std::vector<Path> answer;
        // Looked at only when the answer has elements, so the cases with none give 0.
        uint32_t tag;  // of the first element
    } cases[] = {
        {"the root", {}, {{1}}, glow::kNode},
        {"the machine", {1}, {{1, 1}, {1, 2}}, glow::kQualifiedNode},
        {"a converter", {1, 2},
         {{1, 2, 1}, {1, 2, 2}, {1, 2, 3}, {1, 2, 4}, {1, 2, 5}, {1, 2, 6}, {1, 2, 7}, {1, 2, 8}, {1, 2, 9},
          {1, 2, 10}, {1, 2, 11}, {1, 2, 12}, {1, 2, 13}, {1, 2, 14}, {1, 2, 15}, {1, 2, 16}},
         glow::kQualifiedParameter},
        {"a parameter", {1, 1, 10}, {{1, 1, 10}}, glow::kQualifiedParameter},
        {"the function", {1, 1, 16}, {{1, 1, 16}}, glow::kQualifiedFunction},
        {"no such converter", {1, 3}, {}, 0},
        {"no such parameter", {1, 1, 17}, {}, 0},
        {"too deep", {1, 1, 1, 1}, {}, 0},
        {"another root", {2}, {}, 0},
        // A number past any int: compared as it is, never converted first.
        {"huge number", {1, 2147483648u, 1}, {}, 0},
        {"largest number", {1, 4294967295u}, {}, 0},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, because a GetDirectory also makes the consumer a follower
        // and would colour the next case.
        Fixture f;
        f.Ask(1, K::GetDirectory, c.path);
        // Counted apart from the elements below: with an empty answer `seen` would look the same
        // whether a message was sent or not.
        ASSERT_EQ(f.MessagesTo(1), 1u) << c.name << ": every request is answered";
        const auto seen = f.To(1);
        EXPECT_EQ(Paths(seen), c.answer) << c.name;
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].tag, c.tag) << c.name;
            EXPECT_TRUE(seen[0].identifier) << c.name << ": sent with its contents";
        }
    }
}

// An empty machine node is the one case where leaving the node out of its own answer would give a
// consumer that asks by path nothing to recognise the answer by.
TEST(Tree, WithNoConverterTheMachineNodeIsAnsweredAsItsConsumerWaitsForIt)
{
    // The request is built by hand because Ask leaves `qualified` at its default, and the two
    // forms must be answered differently.
    for (const bool qualified : {true, false}) {
        // With a count of 0 the setup still sends the Scanned event, so the tree knows that a scan
        // ended and found nothing.
        Fixture f({}, 0);
        glow::Request r;
        r.kind = K::GetDirectory;
        r.path = {1};
        r.qualified = qualified;
        f.tree.Request(1, r, f.out);
        ASSERT_EQ(f.MessagesTo(1), 1u);
        const auto seen = f.To(1);
        if (qualified) {
            // The node with an empty children collection: there is nothing in it yet.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].tag, glow::kQualifiedNode);
            EXPECT_EQ(seen[0].path, (Path{1}));
            // Zero is a collection that is present and empty. The shape test further down expects
            // -1 where an element comes without one.
            EXPECT_EQ(seen[0].children, 0);
        } else {
            // Asked by nested numbers: the node would be taken for a child of itself.
            EXPECT_TRUE(seen.empty());
        }
    }
}

// Positions in `seen` are one less than parameter numbers: seen[9] is 1.1.10, seen[14] is the
// settings word 1.1.15 and seen[15] the function 1.1.16.
TEST(Tree, IdentifiersAndValuesAsConsumersShowThem)
{
    Fixture f;
    f.Ask(1, K::GetDirectory, {1, 1});
    const auto seen = f.To(1);
    // An ASSERT, since the fixed positions below would read past the end of a shorter answer.
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen[9].identifier, "video-input-source");
    EXPECT_EQ(seen[14].identifier, "settings-word");
    EXPECT_EQ(seen[14].value, glow::Value::Str("0x050499A9"));
    EXPECT_EQ(seen[11].value, glow::Value::Str("1.2.3"));
    EXPECT_EQ(seen[13].value, glow::Value::Bool(true));
    EXPECT_EQ(seen[15].identifier, "identify");
    // The first eleven parameters are the settings, in the order of kSettings, so one index serves
    // both.
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(seen[k].access, glow::kAccessReadWrite) << k;
        // The entries, then one for a pattern that none of them matches.
        const auto& s = tarvo::settings::kSettings[k];
        // Starts at 1 because newlines stand between lines, not after them. A setting with two
        // entries gives "a\nb\n~(unlisted pattern)": two newlines, so three lines, which is its
        // count plus one.
        std::size_t lines = 1;
        for (char ch : *seen[k].enumeration)
            lines += ch == '\n';
        EXPECT_EQ(lines, static_cast<std::size_t>(s.count) + 1) << k;
        // Marked '~': an entry that cannot be set, which panels do not offer.
        EXPECT_TRUE(seen[k].enumeration->ends_with("\n~(unlisted pattern)")) << k;
    }
}

// The word travels as text, so its top bit cannot turn it into a negative number on the way.
TEST(Tree, TheSettingsWordReachesConsumersWhole)
{
    // The two ends of the range and the two values on either side of the sign bit of a 32-bit
    // integer.
    for (const uint32_t word : {0x00000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        Fixture f({}, 1);
        f.Read(0, word, kUsbOn);
        f.Clear();
        f.Ask(1, K::GetDirectory, {1, 1, 15});
        const auto seen = f.To(1);
        ASSERT_EQ(seen.size(), 1u);
        // Room for "0x", eight digits and the terminating null, eleven characters in all. Leading
        // zeros are part of the expected text, so 0 is shown as 0x00000000.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", word);
        EXPECT_EQ(seen[0].value, glow::Value::Str(text));
    }
}

// Writing needs three things at once: a provider that is not read-only, USB control turned on and
// a converter that is there. Each case after the first takes one away.
TEST(Tree, AccessFollowsUsbControlAndReadOnlyButValuesStayReadable)
{
    const struct {
        const char* name;
        bool readOnly;
        uint8_t usb;
        bool offline;  // read with this state, then gone
        int64_t access;
    } cases[] = {
        {"usb control on", false, kUsbOn, false, glow::kAccessReadWrite},
        {"usb control off", false, kUsbOff, false, glow::kAccessRead},
        {"read-only provider", true, kUsbOn, false, glow::kAccessRead},
        {"offline", false, kUsbOn, true, glow::kAccessRead},
    };
    for (const auto& c : cases) {
        TreeOptions o;
        o.readOnly = c.readOnly;
        Fixture f(o, 1);
        // Replaces the reading from the setup, which had USB control on.
        f.Read(0, kSettingsWord, c.usb);
        // Goes away only after it was read, so the tree does hold values and has to withhold them.
        if (c.offline)
            f.Event(Ev(E::Offline, 0));
        f.Clear();
        f.Ask(1, K::GetDirectory, {1, 1});
        const auto seen = f.To(1);
        ASSERT_EQ(seen.size(), 16u) << c.name;
        EXPECT_EQ(seen[0].access, c.access) << c.name;
        // Losing write access alone must not hide a value; only being offline does.
        EXPECT_EQ(seen[0].value.has_value(), !c.offline) << c.name;
        // Parameter 13 is not a setting and stays read-only even where the settings can be
        // written.
        EXPECT_EQ(seen[12].access, glow::kAccessRead) << c.name;
    }
}

// The switch turned while a consumer shows the parameters: it is told of the
// new access without asking, though no value changed.
TEST(Tree, AnAccessChangeIsSentThoughNoValueChanged)
{
    // Listing the converter's children is what makes consumer 1 a follower; no Subscribe is
    // needed.
    Fixture f;
    f.Ask(1, K::GetDirectory, {1, 1});
    f.Clear();
    // Off comes first because the setup left the switch on: a read that repeats the known state
    // would change nothing.
    for (const auto& [usb, access] :
         {std::pair{kUsbOff, glow::kAccessRead}, std::pair{kUsbOn, glow::kAccessReadWrite}}) {
        // The word is the same as before, so the switch is the only reason to send a setting.
        f.Read(0, kSettingsWord, usb);
        const auto seen = f.To(1);
        std::size_t settings = 0;
        for (const Seen& s : seen) {
            // Other elements may come along in the same messages. Only those whose third number
            // belongs to a setting, 1 to kSettingCount, are counted.
            if (s.path.size() == 3 && s.path[2] >= 1 && s.path[2] <= tarvo::settings::kSettingCount) {
                ++settings;
                EXPECT_EQ(s.access, access) << s.path[2];
            }
        }
        // Each setting is told of once per turn of the switch. The cast in the message is there
        // because a uint8_t would be printed as a character.
        EXPECT_EQ(settings, tarvo::settings::kSettingCount) << "usb " << int{usb};
        f.Clear();
    }
}

// The pattern is searched for in the settings table, not written down, so the test still holds
// when entries are added to a setting.
TEST(Tree, APatternWithoutAnEntryIsShownAsTheExtraEntry)
{
    // The first setting with a pattern inside its bits that no entry has.
    for (std::size_t k = 0; k < tarvo::settings::kSettings.size(); ++k) {
        const auto& s = tarvo::settings::kSettings[k];
        const uint32_t mask = s.mask();
        // This word has an entry for every setting, so the loop below runs at least once.
        uint32_t word = kSettingsWord;
        // Puts x into the setting's bits and leaves the others alone, until no entry matches. With
        // a mask of 0x30, for example, the shift is 4 and x = 2 gives 0x20. An x too large for the
        // mask is cut by it and merely repeats an earlier pattern.
        for (uint32_t x = 0; x <= 0xFFFF && tarvo::settings::HasEntry(s, word); ++x)
            word = (kSettingsWord & ~mask) | ((x << std::countr_zero(mask)) & mask);
        // The loop ran out with each pattern it tried listed, so this setting cannot show the
        // extra entry; the next one is tried.
        if (tarvo::settings::HasEntry(s, word))
            continue;
        Fixture f({}, 1);
        f.Read(0, word, kUsbOn);
        f.Clear();
        const uint32_t number = static_cast<uint32_t>(k + 1);
        f.Ask(1, K::GetDirectory, {1, 1, number});
        const auto seen = f.To(1);
        ASSERT_EQ(seen.size(), 1u);
        // Entries are rows 0 to count - 1, so the row after the last stands for a pattern without
        // one.
        EXPECT_EQ(seen[0].value, glow::Value::Int(s.count)) << k;
        // One such setting is enough. Getting past the loop means that none was found and nothing
        // was tested, which has to fail.
        return;
    }
    FAIL() << "every pattern of every setting has an entry";
}

// Path, access and value are checked by the tree itself, before the core is asked.
TEST(Tree, SetsReachTheCoreOnlyWhereTheTreeMayWrite)
{
    const struct {
        const char* name;
        bool readOnly;
        Path path;
        // The large value is 2 to the power 40, whose low 32 bits are all zero. Cut down to an int
        // before the range check it would become row 0, a real entry, and the set would go
        // through.
        glow::Value value;
        bool asked;
        // Null where the case expects no particular log text; the log is then not checked at all.
        const char* why;  // in the log when refused
    } cases[] = {
        {"a setting", false, {1, 1, 10}, glow::Value::Int(2), true, nullptr},
        {"the last entry", false, {1, 1, 11}, glow::Value::Int(13), true, nullptr},
        {"negative", false, {1, 1, 1}, glow::Value::Int(-1), false, "not an entry"},
        {"past any row", false, {1, 1, 1}, glow::Value::Int(int64_t{1} << 40), false, "not an entry"},
        {"a string", false, {1, 1, 1}, glow::Value::Str("0IRE"), false, "not an entry"},
        {"read-only parameter", false, {1, 1, 15}, glow::Value::Int(0), false, "read-only"},
        {"read-only provider", true, {1, 1, 10}, glow::Value::Int(2), false, "--read-only"},
        {"no such parameter", false, {1, 1, 16}, glow::Value::Int(2), false, nullptr},
        {"no such converter", false, {1, 9, 1}, glow::Value::Int(0), false, nullptr},
    };
    for (const auto& c : cases) {
        TreeOptions o;
        o.readOnly = c.readOnly;
        Fixture f(o, 1);
        f.Clear();
        f.log.clear();
        f.Ask(1, K::SetValue, c.path, c.value);
        ASSERT_EQ(f.asked.size(), c.asked ? 1u : 0u) << c.name;
        // A set that was admitted gets no message yet: its answer comes with the Written event for
        // its ticket.
        EXPECT_EQ(f.MessagesTo(1), c.asked ? 0u : 1u) << c.name << ": a refusal is answered at once";
        if (c.asked) {
            EXPECT_FALSE(f.asked[0].identify);
            EXPECT_EQ(f.asked[0].converter, 0);
            EXPECT_EQ(f.asked[0].setting, c.path[2] - 1);
            EXPECT_EQ(f.asked[0].row, c.value.integer);
            EXPECT_EQ(f.asked[0].consumer, 1u);
        } else if (c.why) {
            // One line for each refusal, so the text checked next can only belong to this request.
            ASSERT_EQ(f.log.size(), 1u) << c.name;
            EXPECT_NE(f.log[0].find(c.why), std::string::npos) << c.name << ": " << f.log[0];
        }
    }
}

// The tree would allow both requests here, so the refusal can only come from the admission
// callback. It must end as the tree's own refusals do: one answer to the consumer and one line in
// the log with the core's reason.
TEST(Tree, WhatTheCoreRefusesIsAnsweredAtOnceInItsWords)
{
    Fixture f({}, 1);
    // No work was taken on, so the ticket is 0 and no event will follow; the answer has to be sent
    // from within the request.
    f.refusal = tarvo::device::Admission{0, tarvo::device::WorkKind::UsbUnknown, "could not read the USB-control state"};
    f.Clear();
    f.log.clear();
    f.Ask(1, K::SetValue, {1, 1, 10}, glow::Value::Int(2));
    auto seen = f.To(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, (Path{1, 1, 10}));
    // Worked out from the word that was last read, not from the row asked for. kSettings[9] is
    // parameter 10.
    EXPECT_EQ(seen[0].value, glow::Value::Int(FindSettingItem(
                                 tarvo::settings::kSettings[9].items, tarvo::settings::kSettings[9].count,
                                 kSettingsWord)))
        << "the value it holds, so that the consumer's control springs back";
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("could not read the USB-control state"), std::string::npos) << f.log[0];

    f.Clear();
    // Without this the line from the refused set would still be there and could satisfy the check
    // on the identify.
    f.log.clear();
    f.Ask(1, K::Invoke, {1, 1, 16});
    seen = f.To(1);
    ASSERT_EQ(seen.size(), 1u);
    // A refused identify has no value to send back, so its answer is an invocation result that
    // says it failed.
    EXPECT_EQ(seen[0].success, false);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("could not read the USB-control state"), std::string::npos) << f.log[0];
}

// The one who asked gets an answer because of the ticket, the follower a notice because of the
// change. Consumer 1 never listed the parameters, so the two roles stay apart.
TEST(Tree, AWriteIsAnsweredWithTheConvertersValueAndHeardByFollowers)
{
    Fixture f({}, 1);
    f.Ask(2, K::GetDirectory, {1, 1});  // consumer 2 follows the converter's parameters
    f.Clear();
    f.Ask(1, K::SetValue, {1, 1, 10}, glow::Value::Int(2));
    ASSERT_EQ(f.asked.size(), 1u);
    const Asked job = f.asked[0];
    f.Clear();
    ConverterEvent written = Ev(E::Written, 0);
    written.ok = true;
    // The event does not name a consumer; the ticket alone leads back to the request of consumer
    // 1.
    written.ticket = job.ticket;
    const auto& s = tarvo::settings::kSettings[9];
    // Changes only the bits of setting 10 in the known word, so no parameter but that one and the
    // settings word itself can differ.
    written.reading.word = MergeSettingItem(kSettingsWord, s.items, s.count, 2);
    f.Event(written);
    const auto answer = f.To(1);
    // Just the parameter that was set: without following, consumer 1 is not told of the settings
    // word.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].path, (Path{1, 1, 10}));
    EXPECT_EQ(answer[0].value, glow::Value::Int(2));
    // The follower hears the parameter and the settings word change.
    EXPECT_EQ(Paths(f.To(2)), (std::vector<Path>{{1, 1, 10}, {1, 1, 15}}));
}

// Follows an identify from request to result, and checks that one which never reaches the core
// still gets a result.
TEST(Tree, IdentifyReachesTheCoreUnlessReadOnlyAndItsResultGoesToWhoAsked)
{
    const struct {
        const char* name;
        bool readOnly;
        Path path;
        bool asked;
    } cases[] = {
        {"identify", false, {1, 1, 16}, true},
        {"read-only provider", true, {1, 1, 16}, false},
        {"not the function", false, {1, 1, 15}, false},
        {"no such converter", false, {1, 7, 16}, false},
    };
    for (const auto& c : cases) {
        TreeOptions o;
        o.readOnly = c.readOnly;
        Fixture f(o, 1);
        f.Clear();
        f.Ask(1, K::Invoke, c.path);
        ASSERT_EQ(f.asked.size(), c.asked ? 1u : 0u) << c.name;
        if (!c.asked) {
            const auto seen = f.To(1);
            ASSERT_EQ(seen.size(), 1u) << c.name;
            // Each refusal is answered as a failed invocation, even where the path leads to a
            // parameter or to no converter.
            EXPECT_EQ(seen[0].success, false) << c.name;
            continue;
        }
        EXPECT_TRUE(f.asked[0].identify);
        // Copied before the event is sent, since the tree needs it to find who asked.
        const uint64_t ticket = f.asked[0].ticket;
        f.Clear();
        ConverterEvent done = Ev(E::Identified, 0);
        done.ok = true;
        done.ticket = ticket;
        f.Event(done);
        const auto seen = f.To(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].success, true);
        // The result is an answer, not a change of the tree, so the other consumer does not hear
        // of it.
        EXPECT_EQ(f.MessagesTo(2), 0u);
    }
}

// Consumer 1 is owed messages for two reasons when it leaves: it follows the parameters and it
// waits for a set. Disconnect has to forget both.
TEST(Tree, AConsumerThatLeavesIsSentNothingMore)
{
    Fixture f({}, 1);
    f.Ask(1, K::GetDirectory, {1, 1});
    f.Ask(1, K::SetValue, {1, 1, 5}, glow::Value::Int(1));
    const uint64_t ticket = f.asked.at(0).ticket;
    f.tree.Disconnect(1);
    f.Clear();
    ConverterEvent written = Ev(E::Written, 0);
    written.ok = true;
    written.ticket = ticket;
    // One flipped bit makes this a real change, one that a follower would have been told about.
    written.reading.word = kSettingsWord ^ 0x10;
    f.Event(written);
    EXPECT_EQ(f.MessagesTo(1), 0u);
    // No consumer follows anything now that the only one that did has gone.
    EXPECT_FALSE(f.tree.Followed());
}

// Covers the life of a subscription: refused for what is not there, counted against the bound, and
// ended from above.
TEST(Tree, SubscriptionsOnlyForWhatExistsBoundedAndEndedBeneathANode)
{
    TreeOptions o;
    // Small enough for the six subscriptions below to pass it: 1.1.1 to 1.1.4 fit, 1.1.5 and 1.1.6
    // do not.
    o.maxSubscriptions = 4;
    Fixture f(o, 2);
    f.Ask(1, K::Subscribe, {1, 9, 1});          // no such converter
    f.Ask(1, K::Subscribe, {1, 1, 2147483648u});  // no such parameter
    // Paths that lead nowhere take no place either, as four real ones still fit after them.
    EXPECT_FALSE(f.tree.Followed());
    for (uint32_t k = 1; k <= 6; ++k)
        f.Ask(1, K::Subscribe, {1, 1, k});
    // The two past the bound are not followed, which the log says once.
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("consumer-1 follows 4 paths"), std::string::npos) << f.log[0];
    // The space after the path keeps a longer number such as 1.1.50 from matching.
    EXPECT_NE(f.log[0].find("changes of 1.1.5 "), std::string::npos) << f.log[0];
    f.Clear();
    f.Read(0, kSettingsWord ^ 0x1, kUsbOn);  // setup level changes: parameter 1 and the word
    // The settings word changed too, but 1.1.15 was never subscribed to, so it is not sent.
    EXPECT_EQ(Paths(f.To(1)), (std::vector<Path>{{1, 1, 1}}));
    // Unsubscribe on the converter ends what was followed beneath it.
    f.Ask(1, K::Unsubscribe, {1, 1});
    EXPECT_FALSE(f.tree.Followed());
    f.Clear();
    // Back to the first word: parameter 1 changes once more, and this time nobody is told.
    f.Read(0, kSettingsWord, kUsbOn);
    EXPECT_EQ(f.MessagesTo(1), 0u);
}

// Takes one converter through leaving, being asked for while away, a late read and coming back.
TEST(Tree, AnOfflineConverterIsAnnouncedOfflineAndSendsNoValuesUntilItIsBack)
{
    Fixture f({}, 1);
    // Listing the machine's children makes the consumer hear of converters coming and going; the
    // next request does the same for this one's parameters.
    f.Ask(1, K::GetDirectory, {1});
    f.Ask(1, K::GetDirectory, {1, 1});
    f.Clear();
    f.Event(Ev(E::Offline, 0));
    auto seen = f.To(1);
    // The node's message says it all: the sixteen elements beneath it are not sent one by one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, (Path{1, 1}));
    EXPECT_EQ(seen[0].online, false);
    // Asked again while it is away: its parameters, without values.
    f.Clear();
    f.Ask(1, K::GetDirectory, {1, 1});
    for (const Seen& s : f.To(1))
        EXPECT_FALSE(s.value) << s.identifier.value_or("?");
    // A read that arrives late changes nothing that is sent.
    f.Clear();
    // The changed bit matters. With the old word there would be nothing to send in any case, and
    // the test would prove nothing.
    f.Read(0, kSettingsWord ^ 0x1, kUsbOn);
    EXPECT_EQ(f.MessagesTo(1), 0u);
    // Back: online, then every value again.
    f.Event(Ev(E::Online, 0, "SERIAL0", "a converter"));
    f.Read(0, kSettingsWord, kUsbOn);
    seen = f.To(1);
    ASSERT_FALSE(seen.empty());
    // The order is part of the check: the node is back before the values beneath it come.
    EXPECT_EQ(seen[0].online, true);
    std::size_t values = 0;
    for (const Seen& s : seen)
        values += s.value.has_value();
    // Each of the 15 parameters has a value again, also those whose value is the same as before it
    // left. The function has none.
    EXPECT_GE(values, 15u);
}

// The Online event gives a converter its number, but only its first read makes it visible, by
// request or by announcement.
TEST(Tree, ANewConverterIsAnnouncedOnceReadWithItsContentsToThoseWhoListedTheConverters)
{
    Fixture f({}, 1);
    f.Ask(1, K::GetDirectory, {1});
    f.Clear();
    // Whatever its id, it takes the next number free.
    f.Event(Ev(E::Online, 5, "LATE0001", "plugged in later"));
    // Not yet: a consumer that walked it now would find parameters without values.
    EXPECT_EQ(f.MessagesTo(1), 0u);
    f.Ask(2, K::GetDirectory, {1, 2});
    // Its number is already given, yet a request for it is answered without elements until the
    // read has come.
    EXPECT_TRUE(f.To(2).empty());
    f.Clear();
    f.Read(5, kSettingsWord, kUsbOn);
    const auto seen = f.To(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tag, glow::kQualifiedNode);
    EXPECT_EQ(seen[0].path, (Path{1, 2}));
    EXPECT_EQ(seen[0].identifier, "LATE0001");
    EXPECT_EQ(seen[0].online, true);
    EXPECT_EQ(f.MessagesTo(2), 0u);  // it never listed the converters
    f.Clear();
    f.Ask(1, K::GetDirectory, {1, 2});
    const auto children = f.To(1);
    ASSERT_EQ(children.size(), 16u);
    // Row 0, the entry for the word just read, so the values were there by the time the converter
    // was announced.
    EXPECT_EQ(children[0].value, glow::Value::Int(0));
}

}  // namespace

namespace {

ConverterEvent Found(int id, std::string serial, bool shared = false)
{
    // Without a serial the identifier is made from the id, "port-3" for 3. The serial is copied
    // here and moved only on the next line; the other way round the identifier would be made from
    // an emptied string.
    ConverterEvent ev = Ev(E::Online, id, serial.empty() ? "port-" + std::to_string(id) : serial, "a converter");
    ev.serial = std::move(serial);
    ev.sharedSerial = shared;
    return ev;
}

// Numbers as an earlier run kept them: SN0001 1, SN0002 2, SN0003 3.
Numbers Kept()
{
    std::string why;
    // A text that cannot be parsed gives no table and a reason in `why`. The test is then marked
    // as failed but goes on with an empty table, so nothing is read through an empty result.
    auto n = Numbers::Parse(R"({"format": "tarvo-ember converter numbers", "version": 1, "next": 4,
        "converters": {"SN0001": 1, "SN0002": 2, "SN0003": 3}})", &why);
    EXPECT_TRUE(n) << why;
    return n ? *n : Numbers{};
}

}  // namespace

// Numbers belong to serials, not to the order in which converters are found, because consumers
// store them. The test starts from a kept table, finds two of its three converters in another
// order, uses the absent one's number, then adds new converters and reads the written table back.
TEST(Tree, AConverterKeepsItsNumberAndANumberWhoseConverterIsAbsentReachesNoOther)
{
    std::vector<std::string> log;
    std::vector<int> asked;  // the converter each set or identify was handed to
    uint64_t ticket = 1;
    // Keeps only the converter's id, which is all that matters here. It and what it captures are
    // declared before the tree, whose callbacks use them by reference.
    const auto take = [&](int converter) {
        asked.push_back(converter);
        return tarvo::device::Admission{ticket++, tarvo::device::WorkKind::Done, {}};
    };
    Tree tree({}, [&](const std::string& line) { log.push_back(line); },
              Admit{[&](int c, std::size_t, int, uint64_t) { return take(c); }, [&](int c, uint64_t) { return take(c); }},
              Kept());
    Tree::Output out;
    tree.Connect(1, "consumer-1");
    // This run finds SN0003 first and SN0001 second; SN0002 is away.
    ConverterEvent read = Ev(E::Read, 0);
    read.reading = Reading{0x01020300, 1002003, kSettingsWord, kUsbOn};
    // Id 0 has the serial kept as 3 and id 1 the one kept as 1, so a tree that numbered by id or
    // by arrival would get both wrong.
    for (const auto& [id, serial] : std::vector<std::pair<int, std::string>>{{0, "SN0003"}, {1, "SN0001"}}) {
        tree.Converter(Found(id, serial), out);
        read.id = id;
        tree.Converter(read, out);
    }
    tree.Converter(Ev(E::Scanned, -1), out);
    EXPECT_FALSE(tree.NumberTable().Changed()) << "nothing new to write";
    out = {};
    const auto ask = [&](K kind, Path path, glow::Value value = {}) {
        glow::Request r;
        r.kind = kind;
        r.path = std::move(path);
        r.value = value;
        r.invocationId = 9;
        tree.Request(1, r, out);
    };
    ask(K::GetDirectory, {1});
    std::vector<Seen> seen;
    for (const auto& m : out.messages)
        for (const Seen& s : Reader(m.glow).elements)
            seen.push_back(s);
    ASSERT_EQ(seen.size(), 2u);
    // Listed by number, although SN0003 was found first; 1.2 is left out while its converter is
    // away.
    EXPECT_EQ(seen[0].path, (Path{1, 1}));
    EXPECT_EQ(seen[0].identifier, "SN0001");
    EXPECT_EQ(seen[1].path, (Path{1, 3}));
    EXPECT_EQ(seen[1].identifier, "SN0003");

    // A set by number goes to the converter that has it.
    out = {};
    ask(K::SetValue, {1, 3, 4}, glow::Value::Int(1));
    // Number 3 leads to id 0, the converter with the serial SN0003.
    ASSERT_EQ(asked, std::vector<int>{0});
    asked.clear();
    // The absent one's number: refused, never sent to another.
    out = {};
    log.clear();
    ask(K::SetValue, {1, 2, 4}, glow::Value::Int(1));
    ask(K::Invoke, {1, 2, 16});
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(log.size(), 2u);
    // The serial can be named though the converter was never seen in this run, because the table
    // still holds it.
    EXPECT_NE(log[0].find("refused a set of 1.2.4 from consumer-1: the converter SN0002 that has number 1.2 is not here"),
              std::string::npos) << log[0];
    EXPECT_NE(log[1].find("refused an identify of 1.2.16"), std::string::npos) << log[1];
    ASSERT_EQ(out.messages.size(), 2u) << "each answered";
    EXPECT_EQ(Reader(out.messages[1].glow).elements.at(0).success, false);

    // A new serial: the next number never given, to be written down. None, or
    // a shared one: a number for the run only, never one the table holds.
    out = {};
    log.clear();
    // The table's next number is 4. The new serial takes 4 and is kept, the one without a serial
    // takes 5 and the shared one 6, both for this run only.
    tree.Converter(Found(2, "SN0009"), out);
    tree.Converter(Found(3, ""), out);
    tree.Converter(Found(4, "TWIN", true), out);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("as 1.4"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("this run only"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("as 1.5, a number for this run only: it has no serial number"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("as 1.6, a number for this run only: another converter has the same serial number"),
              std::string::npos)
        << log[2];
    EXPECT_TRUE(tree.NumberTable().Changed());
    std::string why;
    const auto again = Numbers::Parse(tree.NumberTable().Text(), &why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(*again->SerialOf(4), "SN0009");
    // Null means that the table holds no converter under that number: 5 and 6 were used but not
    // written down.
    EXPECT_EQ(again->SerialOf(5), nullptr);
    EXPECT_EQ(again->SerialOf(6), nullptr);
    // The next run: the run-only numbers are not given again.
    Numbers next = *again;
    // The written text remembers that 5 and 6 were handed out, so the next new serial gets 7 and a
    // consumer that stored 1.5 does not reach a different converter.
    EXPECT_EQ(next.Give("NEW", false).number, 7u);
    // An absent converter keeps its place: SN0002 never turned up in this run and still has 2.
    EXPECT_EQ(next.Give("SN0002", false).number, 2u);
}

// The same request is sent three times, since a consumer may well ask again. That it already
// follows the path must not change or shorten the answer.
TEST(Tree, ARepeatedGetDirectoryIsAnsweredInTheShapeOfItsRequestEachTime)
{
    const struct {
        const char* name;
        Path path;
        // The first tells a path from nested numbers, the second whether the consumer asked by an
        // element it holds. Only the second puts the node itself into the answer.
        bool qualified, cached;
        std::vector<Path> answer;  // in order: an element, then the children it carries
        uint32_t tag;              // of the first element
        // The number of children within the element, or -1 where it is expected to carry no
        // collection.
        int children;              // of the first element
    } cases[] = {
        // By nested numbers or a bare path: the children at the root of the
        // answer, the node left out.
        {"the machine, nested", {1}, false, false, {{1, 1}, {1, 2}}, glow::kQualifiedNode, -1},
        {"a converter, nested", {1, 2}, false, false, {}, glow::kQualifiedParameter, -1},
        {"the machine, by path", {1}, true, false, {{1, 1}, {1, 2}}, glow::kQualifiedNode, -1},
        {"a converter, by path", {1, 2}, true, false, {}, glow::kQualifiedParameter, -1},
        {"the function, by path", {1, 2, 16}, true, false, {{1, 2, 16}}, glow::kQualifiedFunction, -1},
        // By the element the consumer holds: the element itself, its children within it.
        {"the machine, as held", {1}, true, true, {{1}, {1, 1}, {1, 2}}, glow::kQualifiedNode, 2},
        {"a converter, as held", {1, 2}, true, true, {}, glow::kQualifiedNode, 16},
        {"a parameter, as held", {1, 2, 10}, true, true, {{1, 2, 10}}, glow::kQualifiedParameter, -1},
        {"the function, as held", {1, 2, 16}, true, true, {{1, 2, 16}}, glow::kQualifiedFunction, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (int round = 0; round < 3; ++round) {
            f.Clear();
            glow::Request r;
            r.kind = K::GetDirectory;
            r.path = c.path;
            r.qualified = c.qualified;
            r.cached = c.cached;
            f.tree.Request(1, r, f.out);
            ASSERT_EQ(f.MessagesTo(1), 1u) << c.name << " " << round;
            const auto seen = f.To(1);
            ASSERT_FALSE(seen.empty()) << c.name;
            EXPECT_EQ(seen[0].tag, c.tag) << c.name << " " << round;
            EXPECT_EQ(seen[0].children, c.children) << c.name << " " << round;
            if (c.path.size() == 2) {
                // A converter: its 16 children, under the node when asked for as held.
                const std::size_t first = c.cached ? 1 : 0;
                ASSERT_EQ(seen.size(), first + 16) << c.name;
                if (c.cached) {
                    EXPECT_EQ(seen[0].path, c.path);
                }
                for (uint32_t k = 1; k <= 16; ++k)
                    EXPECT_EQ(seen[first + k - 1].path, (Path{1, 2, k})) << c.name;
            } else {
                EXPECT_EQ(Paths(seen), c.answer) << c.name << " " << round;
            }
        }
    }
}

// A field that was not asked for must be absent, not empty, so each check is on whether the
// optional holds something.
TEST(Tree, GetDirectorySendsOnlyTheFieldsItsMaskAsksFor)
{
    const struct {
        const char* name;
        std::optional<int64_t> mask;
        bool identifier, description, value, rest;  // rest: access and the enumeration
    } cases[] = {
        {"no mask", std::nullopt, true, true, true, true},
        {"default", glow::kFieldsDefault, true, true, true, true},
        {"all", glow::kFieldsAll, true, true, true, true},
        {"identifier", glow::kFieldsIdentifier, true, false, false, false},
        {"description", glow::kFieldsDescription, false, true, false, false},
        {"value", glow::kFieldsValue, false, false, true, false},
        {"tree", glow::kFieldsTree, true, false, false, false},
    };
    for (const auto& c : cases) {
        for (const bool qualified : {false, true}) {
            Fixture f;
            glow::Request r;
            r.kind = K::GetDirectory;
            r.path = {1, 1};
            r.qualified = qualified;
            // Covers both shapes of the answer: as held, the node comes too and there are 17
            // elements, otherwise its 16 children alone. The mask has to apply to the node as well
            // as to what is beneath it.
            r.cached = qualified;
            r.fieldMask = c.mask;
            f.tree.Request(1, r, f.out);
            const auto seen = f.To(1);
            ASSERT_EQ(seen.size(), qualified ? 17u : 16u) << c.name;
            for (const Seen& s : seen) {
                // The converter's node and the function 1.1.16 have no value, access or
                // enumeration to test, so they are left to the two checks on identifier and
                // description.
                const bool parameter = s.path.size() == 3 && s.path[2] <= 15;
                const std::string what = std::string(c.name) + " " + ::testing::PrintToString(s.path);
                EXPECT_EQ(s.identifier.has_value(), c.identifier) << what;
                EXPECT_EQ(s.description.has_value(), c.description) << what;
                if (parameter) {
                    EXPECT_EQ(s.value.has_value(), c.value) << what;
                    EXPECT_EQ(s.access.has_value(), c.rest) << what;
                    // Only the eleven settings have entries to list; parameters 12 to 15 have no
                    // enumeration under any mask.
                    EXPECT_EQ(s.enumeration.has_value(), c.rest && s.path[2] <= 11) << what;
                }
            }
        }
    }
}

TEST(Tree, AnInvokeWithoutAnInvocationIdIsRefusedAndAnsweredWithNoOthersId)
{
    Fixture f;
    // Built by hand because Ask gives every request an invocation id.
    glow::Request r;
    r.kind = K::Invoke;
    r.path = {1, 1, 16};
    f.tree.Request(1, r, f.out);
    // Refused before admission: the LED would otherwise blink for a request that can never be told
    // its result.
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(f.MessagesTo(1), 0u) << "a result for id 0 would answer another invocation";
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("refused an invoke of 1.1.16 from consumer-1: it has no invocation id"),
              std::string::npos)
        << f.log[0];
}

// The default bound on subscriptions has to be large enough for a consumer that walks the whole
// tree and subscribes to all of it, with as many converters as the core serves.
TEST(Tree, AConsumerMayFollowEveryElementOfTheMostConvertersServed)
{
    constexpr uint32_t kMost = static_cast<uint32_t>(tarvo::device::Converters::kMaxConverters);
    Fixture f({}, kMost);
    f.Ask(1, K::GetDirectory, {});
    f.Ask(1, K::GetDirectory, {1});
    for (uint32_t n = 1; n <= kMost; ++n) {
        f.Ask(1, K::GetDirectory, {1, n});
        // Follows each element a second time after the listing above it, as some consumers do.
        // Neither way may run into the bound.
        for (uint32_t k = 1; k <= 16; ++k)
            f.Ask(1, K::Subscribe, {1, n, k});
    }
    // A subscription past the bound leaves a log line, so an empty log means that all were taken.
    // The message is only put together on failure, when there is a first line to show.
    EXPECT_TRUE(f.log.empty()) << f.log.front();
    // The last one's change reaches it.
    f.Clear();
    // Ids start at 0, so the converter with number kMost has the id kMost - 1. Being the last one
    // subscribed to, it would be the first to be dropped by too small a bound.
    f.Read(static_cast<int>(kMost) - 1, kSettingsWord ^ 0x1, kUsbOn);
    EXPECT_EQ(Paths(f.To(1)), (std::vector<Path>{{1, kMost, 1}, {1, kMost, 15}}));
}
