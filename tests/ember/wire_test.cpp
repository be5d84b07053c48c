// SPDX-License-Identifier: GPL-3.0-or-later
// The Ember+ wire: BER values, S101 frames and Glow requests, against byte
// sequences written out by hand from the published encodings.
#include "ember/ber.h"
#include "ember/glow.h"
#include "ember/s101.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvo::ember;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time and skips spaces, so "0C 81" gives the bytes 0C and 81. A lone
// digit at the end of the text is dropped without notice, and std::stoi throws on a pair that does
// not start with a hex digit.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// ------------------------------------------------------------ BER

TEST(Ber, IntegersTakeTheShortestTwosComplement)
{
    // The edges are where the sign bit forces another byte. 128 needs a leading 00, because 80
    // alone reads back as -128, and -129 no longer fits one byte, so it becomes FF 7F. 0xFFFFFFFF
    // takes five bytes for the same reason as 128.
    const struct {
        int64_t value;
        const char* hex;
    } cases[] = {
        {0, "02 01 00"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {-1, "02 01 FF"},
        {-128, "02 01 80"},
        {-129, "02 02 FF 7F"},
        {256, "02 02 01 00"},
        {0xFFFFFFFFLL, "02 05 00 FF FF FF FF"},
        {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
        {INT64_MAX, "02 08 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        ber::Writer w;
        w.Integer(c.value);
        EXPECT_EQ(w.Bytes(), Hex(c.hex)) << c.value;
        int64_t back = 0;
        // ReadInteger takes the contents only. Skipping two bytes drops the tag and the length,
        // which is a single byte here because no case has more than eight bytes of contents.
        ASSERT_TRUE(ber::ReadInteger(std::span<const uint8_t>(w.Bytes()).subspan(2), back));
        EXPECT_EQ(back, c.value);
    }
    int64_t v;
    // An integer with no contents has no value, and nine bytes cannot fit an int64_t. Both must be
    // refused rather than read as zero or cut down.
    EXPECT_FALSE(ber::ReadInteger({}, v));
    EXPECT_FALSE(ber::ReadInteger(Hex("01 02 03 04 05 06 07 08 09"), v));
}

TEST(Ber, LengthsTagsAndOids)
{
    ber::Writer w;
    // Lengths past 127 take the long form: 81 says that one length byte follows, and C8 is 200.
    // For 300 two bytes are needed, so 82 is followed by 01 2C.
    w.Utf8(std::string(200, 'a'));
    EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().begin() + 3), Hex("0C 81 C8"));
    ber::Writer w2;
    w2.Utf8(std::string(300, 'a'));
    EXPECT_EQ(Bytes(w2.Bytes().begin(), w2.Bytes().begin() + 4), Hex("0C 82 01 2C"));

    ber::Writer tags;
    tags.Begin(ber::App(40));  // a tag number past 30 takes the long form
    tags.Boolean(true);
    tags.End();
    // 7F is the application class, the constructed bit and the marker 1F for a long tag number; 28
    // is 40. The length 03 covers the whole boolean, 01 01 FF.
    EXPECT_EQ(tags.Bytes(), Hex("7F 28 03 01 01 FF"));

    ber::Writer oid;
    // Each number is written in groups of seven bits, high group first, with the top bit set on
    // every byte but the last. 200 is 1 * 128 + 72, hence 81 48, and 0x10000 is 4 * 16384, hence
    // 84 80 00.
    const uint32_t ids[] = {1, 2, 200, 0x10000};
    oid.RelativeOid(ids);
    EXPECT_EQ(oid.Bytes(), Hex("0D 07 01 02 81 48 84 80 00"));
    std::vector<uint32_t> back;
    ASSERT_TRUE(ber::ReadRelativeOid(Hex("01 02 81 48 84 80 00"), back));
    EXPECT_EQ(back, (std::vector<uint32_t>{1, 2, 200, 0x10000}));
    EXPECT_FALSE(ber::ReadRelativeOid(Hex("01 81"), back));           // ends inside a number
    EXPECT_FALSE(ber::ReadRelativeOid(Hex("FF FF FF FF FF 01"), back));  // more than 32 bits
}

TEST(Ber, ParsesDefiniteAndIndefiniteLengths)
{
    // SEQUENCE { INTEGER 5, [1] (indefinite) { BOOLEAN true } }
    const Bytes data = Hex("30 80 02 01 05 A1 80 01 01 FF 00 00 00 00");
    std::string why;
    const auto tree = ber::Parse(data, {}, &why);
    ASSERT_TRUE(tree) << why;
    ASSERT_EQ(tree->roots.size(), 1u);
    // The tree keeps its nodes in one array. Roots and children are indices into that array, so a
    // child is reached through tree->nodes and not directly.
    const auto& seq = tree->nodes[tree->roots[0]];
    EXPECT_EQ(seq.tag, ber::Univ(ber::kSequence, true));
    // Two children for the sequence, and one for [1] below, also show that the 00 00 pairs only
    // close their containers and do not appear as values.
    ASSERT_EQ(seq.children.size(), 2u);
    EXPECT_EQ(tree->nodes[seq.children[1]].tag, ber::Ctx(1));
    ASSERT_EQ(tree->nodes[seq.children[1]].children.size(), 1u);
}

TEST(Ber, RefusesMalformedInput)
{
    // Each input breaks one rule. The second claims five bytes of contents where three follow. In
    // the last, the outer length is right but the inner integer claims five bytes with one left,
    // so a value is checked against its container and not only against the end of the input.
    const struct {
        const char* hex;
        const char* why;
    } cases[] = {
        {"30", "truncated length"},
        {"30 05 02 01 05", "value longer than its container"},
        {"02 80 00 00", "indefinite length on a primitive value"},
        {"30 80 02 01 05", "missing end of contents"},
        {"1F 81 81 81 81 01 00", "tag number too large"},
        {"04 85 01 00 00 00 00", "length too large"},
        {"30 03 02 05 00", "value longer than its container"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(ber::Parse(Hex(c.hex), {}, &why)) << c.hex;
        // The reason is compared word for word, so a change to a message in the parser has to be
        // made here too.
        EXPECT_EQ(why, c.why) << c.hex;
    }
}

TEST(Ber, BoundsDepthAndCount)
{
    // Forty indefinite sequences, one inside the other, followed by the forty end markers that
    // close them. The input is well formed, so only the depth limit can refuse it.
    Bytes deep;
    for (int i = 0; i < 40; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    for (int i = 0; i < 40; ++i)
        deep.insert(deep.end(), {0x00, 0x00});
    std::string why;
    EXPECT_FALSE(ber::Parse(deep, {32, 20000}, &why));
    EXPECT_EQ(why, "nested too deeply");
    // The limit is inclusive: forty levels pass with a limit of 40, while 32 refuses the same
    // bytes.
    EXPECT_TRUE(ber::Parse(deep, {40, 20000}, &why)) << why;

    // A hundred empty NULLs side by side. They nest nowhere, so this meets the second limit, the
    // count of values, and not the depth.
    Bytes many;
    for (int i = 0; i < 100; ++i)
        many.insert(many.end(), {0x05, 0x00});
    EXPECT_FALSE(ber::Parse(many, {32, 50}, &why));
    EXPECT_EQ(why, "too many values");
}

// ------------------------------------------------------------ S101

TEST(S101, CrcIsCcittReflected)
{
    // Crc returns the value before the final complement, so the test inverts it. The ~ works on an
    // int, and the cast brings the result back to 16 bits before it is compared.
    const std::string check = "123456789";
    // The published check value of this CRC (X.25: complemented).
    EXPECT_EQ(static_cast<uint16_t>(~s101::Crc(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(check.data()), check.size()))),
              0x906E);
}

TEST(S101, FramesEscapeReservedBytes)
{
    const Bytes ka = s101::KeepAliveRequest();
    // Eight bytes is the least: the start byte, four bytes of packet, two of CRC and the end byte.
    // It can be longer, because a CRC byte that falls in the reserved range is escaped as well.
    ASSERT_GE(ka.size(), 8u);
    EXPECT_EQ(Bytes(ka.begin(), ka.begin() + 5), Hex("FE 00 0E 01 01"));
    EXPECT_EQ(ka.back(), 0xFF);

    // The payload holds F8, FD, FE and FF, which need an escape, and 10, which does not. The loop
    // below leaves out the first and last byte, the real frame marks, but does cover the CRC.
    const Bytes frame = s101::Frame(Hex("00 0E 00 01 C0 01 02 1F 02 F8 FD FE FF 10"));
    // Inside the frame no byte from F8 up stands alone, and each escape reads back.
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
        // An escape is followed by the original byte XOR 0x20, so F8 travels as FD D8. The second
        // byte must itself lie below the reserved range, and the extra step keeps it from being
        // judged as a byte of its own.
        if (frame[i] == s101::kEscape) {
            ASSERT_LT(frame[i + 1], s101::kInvalid);
            ++i;
        } else {
            EXPECT_LT(frame[i], s101::kInvalid) << i;
        }
    }
    const Bytes escapedF8 = Hex("FD D8");
    EXPECT_NE(std::search(frame.begin(), frame.end(), escapedF8.begin(), escapedF8.end()), frame.end());
}

TEST(S101, DecodesMessagesSplitAnyhow)
{
    const Bytes glow = Hex("60 0B 6B 09 A0 07 62 05 A0 03 02 01 20");
    // Three frames run together with nothing between them: a message, a keep-alive and a message
    // full of escapes. The decoder has to find the borders by itself.
    Bytes stream = s101::EmberFrame(glow);
    const Bytes ka = s101::KeepAliveRequest();
    stream.insert(stream.end(), ka.begin(), ka.end());
    const Bytes again = s101::EmberFrame(Hex("FE FF F8"));  // payload bytes that need escapes
    stream.insert(stream.end(), again.begin(), again.end());

    // Steps of 1 split every escape from the byte it covers, steps of 3 cut at changing places,
    // and the last step hands over everything at once. All must give the same three events, so the
    // decoder's state has to live on between calls to Feed.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
        s101::Decoder d(1024, 4096);
        std::vector<s101::Event> events;
        for (std::size_t i = 0; i < stream.size(); i += step)
            d.Feed(std::span<const uint8_t>(stream).subspan(i, std::min(step, stream.size() - i)), events);
        ASSERT_EQ(events.size(), 3u) << step;
        EXPECT_EQ(events[0].kind, s101::Event::Kind::Message);
        EXPECT_EQ(events[0].glow, glow);
        EXPECT_EQ(events[1].kind, s101::Event::Kind::KeepAliveRequest);
        EXPECT_EQ(events[2].glow, Hex("FE FF F8"));
    }
}

// Builds one packet with flags of the caller's choice, which EmberFrame would choose by itself.
// The header is nine bytes with the flags at index 4, and Frame adds the start, escapes, CRC and
// end. Nothing checks that the flags make sense, so tests can build broken sequences with it.
Bytes Packet(uint8_t flags, const Bytes& glow)
{
    Bytes p = {0x00, 0x0E, 0x00, 0x01, flags, 0x01, 0x02, 0x1F, 0x02};
    p.insert(p.end(), glow.begin(), glow.end());
    return s101::Frame(p);
}

TEST(S101, ReassemblesMultiPacketMessages)
{
    Bytes stream = Packet(s101::kFlagFirst, Hex("01 02"));
    // A middle packet has no flags set. The empty packet in between adds nothing and must neither
    // end the message nor break it, so the payloads join to 01 02 03 04 in a single event.
    for (const Bytes& more : {Packet(0x00, Hex("03")), Packet(s101::kFlagEmpty, {}), Packet(s101::kFlagLast, Hex("04"))})
        stream.insert(stream.end(), more.begin(), more.end());
    s101::Decoder d(1024, 4096);
    std::vector<s101::Event> events;
    d.Feed(stream, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].glow, Hex("01 02 03 04"));
}

TEST(S101, PassesOverWhatItCannotReadAndGoesOnAtTheNextFrame)
{
    Bytes badCrc = s101::EmberFrame(Hex("60 00"));
    // The byte before the end mark belongs to the CRC. Flipping its lowest bit keeps it out of the
    // reserved range, or keeps it a valid escaped byte, so the CRC is the only thing wrong with
    // the frame.
    badCrc[badCrc.size() - 2] ^= 0x01;
    // Two first packets in a row: the second starts a new message while the first is still waiting
    // for its last packet.
    Bytes twoFirsts = Packet(s101::kFlagFirst, Hex("01"));
    const Bytes first2 = Packet(s101::kFlagFirst, Hex("02"));
    twoFirsts.insert(twoFirsts.end(), first2.begin(), first2.end());
    // Each entry is something the decoder must report as skipped, with its reason. The needless
    // escape FD 10 stands for 30, which lies below F8 and should have been sent as it is. The last
    // entry has no end mark, so it is the start byte of the keep-alive appended below that cuts it
    // short.
    const struct {
        const char* name;
        Bytes bytes;
        std::string why;
    } cases[] = {
        {"garbage", Hex("47 45 54 20 2F"), "bytes outside a frame"},
        // A keep-alive request in S101's non-escaping form: F8, length, then the packet.
        {"non-escaping probe", Hex("F8 04 00 0E 01 01"), "bytes outside a frame"},
        {"bad crc", badCrc, "a frame with a bad CRC"},
        {"short", Hex("FE 00 0E FF"), "a frame too short for its header"},
        {"unknown command", s101::Frame(Hex("00 0E 07 01")), "a frame with an unknown command"},
        {"other slot", s101::Frame(Hex("05 0E 00 01 C0 01 00")), "a frame of another slot or message type"},
        {"needless escape", Hex("FE FD 10 FF"), "an escape of a byte that needs none"},
        {"reserved byte", Hex("FE 00 F9 FF"), "an unescaped reserved byte"},
        {"continuation", Packet(s101::kFlagLast, Hex("01")), "a continuation of no message"},
        {"two firsts", twoFirsts, "a message that the next one cut short"},
        {"frame in frame", Hex("FE 00 0E"), "a frame cut short by the next one"},
    };
    for (const auto& c : cases) {
        s101::Decoder d(1024, 4096);
        std::vector<s101::Event> events;
        Bytes stream = c.bytes;
        // The next good frames are read as if nothing had come before them.
        for (const Bytes& good : {s101::KeepAliveRequest(), Packet(s101::kFlagLast, Hex("03"))})
            stream.insert(stream.end(), good.begin(), good.end());
        d.Feed(stream, events);
        // Two is only the lower bound, for the skip and the keep-alive. The closing last packet
        // adds a third event, which is checked at the end of the loop.
        ASSERT_GE(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].kind, s101::Event::Kind::Skipped) << c.name;
        EXPECT_EQ(events[0].error, c.why) << c.name;
        // A skip is not a failure: the decoder stays usable, in contrast to the Error events that
        // end it in StopsAtItsBounds.
        EXPECT_FALSE(d.Failed()) << c.name;
        const auto ka = std::find_if(events.begin(), events.end(),
                                     [](auto& e) { return e.kind == s101::Event::Kind::KeepAliveRequest; });
        ASSERT_NE(ka, events.end()) << c.name;
        // The keep-alive lies between the second first packet and the last one, so this also shows
        // that a keep-alive does not disturb a message in progress.
        if (std::string(c.name) == "two firsts") {
            // The second message went on: its last packet completes it.
            ASSERT_EQ(events.back().kind, s101::Event::Kind::Message) << c.name;
            EXPECT_EQ(events.back().glow, Hex("02 03"));
        } else {
            EXPECT_EQ(events.back().kind, s101::Event::Kind::Skipped) << c.name;  // a last with no first
        }
    }
}

TEST(S101, ReportsEachRunOfJunkOnce)
{
    // 20000 bytes without a start byte give one event, although they come in two calls and the
    // byte changes from 41 to 42. Without this, a peer speaking another protocol would cause a
    // flood of events.
    s101::Decoder d(1024, 4096);
    std::vector<s101::Event> events;
    d.Feed(Bytes(10000, 0x41), events);
    d.Feed(Bytes(10000, 0x42), events);
    EXPECT_EQ(events.size(), 1u);
}

TEST(S101, StopsAtItsBounds)
{
    // A single packet of 2000 payload bytes is over the frame limit of 1024 on its own, whatever
    // the message limit.
    Bytes big = Packet(s101::kFlagSingle, Bytes(2000, 0x30));
    Bytes overMessage;
    // Each packet of 900 bytes stays under the frame limit, header and CRC included. Four make
    // 3600 and the fifth makes 4500, past 4096, so the message is refused while it is still
    // growing. No packet here carries the last flag.
    for (int i = 0; i < 6; ++i) {
        const Bytes p = Packet(i == 0 ? s101::kFlagFirst : 0x00, Bytes(900, 0x30));
        overMessage.insert(overMessage.end(), p.begin(), p.end());
    }
    const struct {
        const char* name;
        Bytes bytes;
        std::string why;
    } cases[] = {
        {"too long", big, "a frame longer than 1024 bytes"},
        {"message too long", overMessage, "a message longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        s101::Decoder d(1024, 4096);
        std::vector<s101::Event> events;
        d.Feed(c.bytes, events);
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back().kind, s101::Event::Kind::Error) << c.name;
        EXPECT_EQ(events.back().error, c.why) << c.name;
        // Passing a limit is final for this decoder. It stays failed, and reading on takes a new
        // one.
        EXPECT_TRUE(d.Failed());
        // Nothing more comes out after an error, even a good frame.
        events.clear();
        d.Feed(s101::KeepAliveRequest(), events);
        EXPECT_TRUE(events.empty()) << c.name;
    }
}

TEST(S101, SplitsLongMessagesIntoPacketsOfAtMost1024PayloadBytes)
{
    // The sizes stand on both sides of the split: an empty message, one exactly full packet, one
    // byte more, and one long enough to have a middle packet.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}, std::size_t{3000}}) {
        Bytes glow(size);
        // Since 7 is odd, i * 7 runs through all 256 byte values every 256 steps, so the longer
        // messages contain each reserved byte.
        for (std::size_t i = 0; i < size; ++i)
            glow[i] = static_cast<uint8_t>(i * 7);  // reserved bytes too, escaped
        const Bytes stream = s101::EmberFrame(glow);
        // Each frame on its own: its flags and its payload's size.
        std::vector<uint8_t> flags;
        std::size_t begin = 0;
        Bytes whole;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            // An FF inside the frame would have been escaped, so a bare one can only be the end of
            // a frame.
            if (stream[i] != s101::kEof)
                continue;
            Bytes frame(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(i) + 1);
            Bytes unescaped;
            // Undoes the escapes between the frame marks by hand, so that the encoder is not
            // checked against the decoder alone. The ++k inside the expression steps over the
            // escape to the byte it covers.
            for (std::size_t k = 1; k + 1 < frame.size(); ++k)
                unescaped.push_back(frame[k] == s101::kEscape ? static_cast<uint8_t>(frame[++k] ^ 0x20) : frame[k]);
            flags.push_back(unescaped[4]);
            // Nine bytes of header come before the payload and two of CRC after it, the same
            // layout that Packet builds.
            const std::size_t payload = unescaped.size() - 9 - 2;
            EXPECT_LE(payload, s101::kMaxPayload) << size;
            whole.insert(whole.end(), unescaped.begin() + 9, unescaped.end() - 2);
            begin = i + 1;
        }
        EXPECT_EQ(whole, glow) << size;
        // Rounds up: 1025 gives 2048 / 1024 = 2 packets and 3000 gives 4023 / 1024 = 3. The empty
        // message needs the separate case, since the division would give 0 while one packet is
        // still sent.
        const std::size_t packets = size <= 1024 ? 1 : (size + 1023) / 1024;
        ASSERT_EQ(flags.size(), packets) << size;
        EXPECT_EQ(flags.front() & s101::kFlagFirst, s101::kFlagFirst);
        EXPECT_EQ(flags.back() & s101::kFlagLast, s101::kFlagLast);
        // Runs only for 3000 bytes, the one size with a packet between the first and the last.
        for (std::size_t k = 1; k + 1 < flags.size(); ++k)
            EXPECT_EQ(flags[k], 0x00) << size;
        // And the decoder puts them back together.
        s101::Decoder d(2048, 1 << 20);
        std::vector<s101::Event> events;
        d.Feed(stream, events);
        ASSERT_EQ(events.size(), 1u) << size;
        EXPECT_EQ(events[0].glow, glow) << size;
    }
}

// ------------------------------------------------------------ Glow requests

TEST(Glow, DecodesRequests)
{
    using K = glow::Request::Kind;
    // A nested element builds its path from the number at each level, here 1 and then 2. A
    // qualified one carries it whole: 0D 03 01 03 00 is {1, 3, 0}. The command number decides the
    // kind, with 20 for getDirectory and 1E for subscribe. In the last case the 7 comes as 00 07,
    // longer than it need be, and is still accepted.
    const struct {
        const char* name;
        const char* hex;
        K kind;
        std::vector<uint32_t> path;
    } cases[] = {
        {"getDirectory of the root", "60 0B 6B 09 A0 07 62 05 A0 03 02 01 20", K::GetDirectory, {}},
        // Node 1 > Node 2 > Command subscribe, numbered
        {"nested numbered", "60 80 6B 80 A0 80 63 80 A0 03 02 01 01 A2 80 64 80 A0 80 63 80 A0 03 02 01 02 "
                            "A2 80 64 80 A0 80 62 80 A0 03 02 01 1E 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "00 00 00 00 00 00 00 00 00 00 00 00",
         K::Subscribe, {1, 2}},
        // QualifiedNode 1.3 > Command getDirectory with a field mask
        {"qualified", "60 1A 6B 18 A0 16 6A 14 A0 05 0D 03 01 03 00 A2 0B 64 09 A0 07 62 05 A0 03 02 01 20",
         K::GetDirectory, {1, 3, 0}},
        // QualifiedParameter 1.2.5 value 7
        {"set", "60 17 6B 15 A0 13 69 11 A0 05 0D 03 01 02 05 A1 08 31 06 A2 04 02 02 00 07",
         K::SetValue, {1, 2, 5}},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto requests = glow::DecodeRequests(Hex(c.hex), {}, &why);
        ASSERT_TRUE(requests) << c.name << ": " << why;
        ASSERT_EQ(requests->size(), 1u) << c.name;
        EXPECT_EQ((*requests)[0].kind, c.kind) << c.name;
        EXPECT_EQ((*requests)[0].path, c.path) << c.name;
    }
    // The checks from here on pick cases by index, so the order of the table matters: 1 is the
    // nested one, 2 the qualified one and 3 the set.
    const auto set = glow::DecodeRequests(Hex(cases[3].hex), {}, nullptr);
    EXPECT_EQ((*set)[0].value, glow::Value::Int(7));
    // How the element was addressed: consumers differ in what answer they wait for.
    EXPECT_FALSE((*glow::DecodeRequests(Hex(cases[1].hex), {}, nullptr))[0].qualified);
    EXPECT_TRUE((*glow::DecodeRequests(Hex(cases[2].hex), {}, nullptr))[0].qualified);
}

TEST(Glow, DecodesInvocations)
{
    // QualifiedFunction 1.1.16 > Command invoke, invocation id 9, arguments (integer 3)
    ber::Writer w;
    w.Begin(ber::App(glow::kRoot));
    w.Begin(ber::App(glow::kRootElementCollection));
    w.Begin(ber::Ctx(0));
    w.Begin(ber::App(glow::kQualifiedFunction));
    w.Begin(ber::Ctx(0));
    const uint32_t path[] = {1, 1, 16};
    w.RelativeOid(path);
    w.End();
    // The command is a child of the function: [2] holds its children, and each item of a
    // collection is wrapped in [0]. Inside the command, [0] is the command number and [2] the
    // invocation.
    w.Begin(ber::Ctx(2));
    w.Begin(ber::App(glow::kElementCollection));
    w.Begin(ber::Ctx(0));
    w.Begin(ber::App(glow::kCommand));
    w.CtxInteger(0, glow::kInvoke);
    w.Begin(ber::Ctx(2));
    w.Begin(ber::App(glow::kInvocation));
    w.CtxInteger(0, 9);
    // The arguments are a sequence under [1], each one wrapped in [0] like the items of a
    // collection.
    w.Begin(ber::Ctx(1));
    w.Begin(ber::Univ(ber::kSequence, true));
    w.CtxInteger(0, 3);
    // Closes the twelve containers still open, from the sequence out to the root. The count must
    // follow any Begin added or taken away above; CtxInteger closes what it opens.
    for (int i = 0; i < 12; ++i)
        w.End();
    std::string why;
    const auto requests = glow::DecodeRequests(w.Bytes(), {}, &why);
    ASSERT_TRUE(requests) << why;
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ((*requests)[0].kind, glow::Request::Kind::Invoke);
    EXPECT_EQ((*requests)[0].path, (std::vector<uint32_t>{1, 1, 16}));
    EXPECT_EQ((*requests)[0].invocationId, 9);
    EXPECT_EQ((*requests)[0].arguments, std::vector<glow::Value>{glow::Value::Int(3)});
}

// A QualifiedParameter at `path` that carries its contents (value 5, as a
// consumer caches them) and, when `command` is not 0, a command child.
Bytes ParameterWithCommand(int64_t command)
{
    ber::Writer w;
    w.Begin(ber::App(glow::kRoot));
    w.Begin(ber::App(glow::kRootElementCollection));
    w.Begin(ber::Ctx(0));
    w.Begin(ber::App(glow::kQualifiedParameter));
    w.Begin(ber::Ctx(0));
    const uint32_t path[] = {1, 2, 9};
    w.RelativeOid(path);
    w.End();
    // The contents sit under [1] as a SET, with the identifier in [0] and the value in [2]. That
    // value is what makes the parameter look like a set when no command follows.
    w.Begin(ber::Ctx(1));
    w.Begin(ber::Univ(ber::kSet, true));
    w.CtxUtf8(0, "audio-input-source");
    w.Begin(ber::Ctx(2));
    w.Integer(5);
    w.End();
    w.End();
    w.End();
    // 0 stands for no command, so this helper cannot build a command numbered 0. The four Ends
    // close all that this branch opened, which leaves the same four containers open on both paths.
    if (command != 0) {
        w.Begin(ber::Ctx(2));
        w.Begin(ber::App(glow::kElementCollection));
        w.Begin(ber::Ctx(0));
        w.Begin(ber::App(glow::kCommand));
        w.CtxInteger(0, command);
        w.End();
        w.End();
        w.End();
        w.End();
    }
    for (int i = 0; i < 4; ++i)
        w.End();
    return w.Take();
}

TEST(Glow, AParameterThatCarriesACommandIsTheCommandNeverASet)
{
    using K = glow::Request::Kind;
    // The value 5 is present in every case, yet only the first may give a SetValue. If it were
    // read as a set next to a command, a mere subscribe would write the consumer's cached value
    // back to the device.
    const struct {
        int64_t command;
        std::vector<K> kinds;
    } cases[] = {
        {0, {K::SetValue}},  // contents alone: a set
        {glow::kSubscribe, {K::Subscribe}},
        {glow::kUnsubscribe, {K::Unsubscribe}},
        {glow::kGetDirectory, {K::GetDirectory}},
        {99, {}},  // a command this DTD does not know: passed over, nothing else read from it
    };
    for (const auto& c : cases) {
        std::string why;
        const auto requests = glow::DecodeRequests(ParameterWithCommand(c.command), {}, &why);
        // An unknown command still decodes: the result is an empty list and not a failure, so the
        // optional has to be tested apart from what it holds.
        ASSERT_TRUE(requests) << c.command << ": " << why;
        std::vector<K> kinds;
        for (const auto& r : *requests) {
            kinds.push_back(r.kind);
            EXPECT_EQ(r.path, (std::vector<uint32_t>{1, 2, 9}));
        }
        EXPECT_EQ(kinds, c.kinds) << c.command;
    }
}

TEST(Glow, RefusesWhatIsNotGlow)
{
    // These inputs are mostly valid BER with the wrong shape, such as a sequence (30) where the
    // parameter contents must be a SET (31). The last one is broken BER, and its reason is the
    // parser's own message, passed on unchanged.
    const struct {
        const char* name;
        const char* hex;
        std::string why;
    } cases[] = {
        {"two roots", "60 00 60 00", "a message must hold one Root"},
        {"not a root", "61 00", "not a Glow Root"},
        {"item not [0]", "60 04 6B 02 A1 00", "a collection item must be [0] and one element"},
        {"no number", "60 06 6B 04 A0 02 63 00", "an element without its number or path"},
        {"contents not a set", "60 13 6B 11 A0 0F 69 0D A0 03 0D 01 01 A1 06 30 04 A2 02 05 00",
         "parameter contents must be a SET"},
        {"bad ber", "60 05 6B", "value longer than its container"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(glow::DecodeRequests(Hex(c.hex), {}, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// ------------------------------------------------------------ Glow answers

TEST(Glow, EncodesAQualifiedParameterAsTheDtdLaysItOut)
{
    // The fields come out in the order of their context numbers, not in the order they are set
    // here: identifier A0, value A2, access A5, enumeration A7 and type AD. Fields left unset take
    // no bytes at all. The path goes out whole, as 0D 03 01 02 03.
    glow::Element e;
    e.kind = glow::Element::Kind::Parameter;
    e.path = {1, 2, 3};
    glow::ParameterContents p;
    p.identifier = "ab";
    p.value = glow::Value::Int(1);
    p.access = glow::kAccessRead;
    p.type = glow::kTypeEnum;
    p.enumeration = "x\ny";
    e.parameter = p;
    EXPECT_EQ(glow::EncodeElements({e}, true),
              Hex("60 2D 6B 2B A0 29 69 27 A0 05 0D 03 01 02 03 A1 1E 31 1C A0 04 0C 02 61 62 A2 03 02 01 01 "
                  "A5 03 02 01 01 A7 05 0C 03 78 0A 79 AD 03 02 01 06"));
}

TEST(Glow, AnswersDecodeAsRequestsWouldBeRead)
{
    // A provider's answer, read back by the same reader: nested children stay in place.
    glow::Element node;
    node.kind = glow::Element::Kind::Node;
    node.path = {1};
    node.hasChildren = true;
    glow::Element child;
    child.kind = glow::Element::Kind::Parameter;
    child.path = {1, 4};
    glow::ParameterContents p;
    p.value = glow::Value::Str("1.2.3");
    child.parameter = p;
    node.children = {child};
    std::string why;
    // A parameter with a value and no command reads as a set, so the child comes back as SetValue
    // at {1, 4}. The node around it asks for nothing and adds no request of its own.
    const auto read = glow::DecodeRequests(glow::EncodeElements({node}, true), {}, &why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].kind, glow::Request::Kind::SetValue);
    EXPECT_EQ((*read)[0].path, (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ((*read)[0].value, glow::Value::Str("1.2.3"));

    // The invocation id is in [0], the success flag in [1] and the results in [2], a sequence with
    // each value wrapped in [0]. The id lets the consumer match the result to its call.
    const Bytes result = glow::EncodeInvocationResult(5, true, {glow::Value::Bool(true)});
    EXPECT_EQ(result, Hex("60 15 77 13 A0 03 02 01 05 A1 03 01 01 FF A2 07 30 05 A0 03 01 01 FF"));
}

}  // namespace

namespace {

// A GetDirectory on the QualifiedNode 1.2, with the node's contents when
// `contents`, and a dirFieldMask when `mask` is set.
Bytes GetDirectoryOn12(bool contents, std::optional<int64_t> mask)
{
    ber::Writer w;
    w.Begin(ber::App(glow::kRoot));
    w.Begin(ber::App(glow::kRootElementCollection));
    w.Begin(ber::Ctx(0));
    w.Begin(ber::App(glow::kQualifiedNode));
    w.Begin(ber::Ctx(0));
    const uint32_t path[] = {1, 2};
    w.RelativeOid(path);
    w.End();
    // The contents are optional and come before the command, in [1]. Their presence alone is what
    // the decoder should report as cached.
    if (contents) {
        w.Begin(ber::Ctx(1));
        w.Begin(ber::Univ(ber::kSet, true));
        w.CtxUtf8(0, "SN0002");
        w.End();
        w.End();
    }
    w.Begin(ber::Ctx(2));
    w.Begin(ber::App(glow::kElementCollection));
    w.Begin(ber::Ctx(0));
    w.Begin(ber::App(glow::kCommand));
    w.CtxInteger(0, glow::kGetDirectory);
    // Without a mask the field is left out entirely, which is not the same on the wire as sending
    // some default value.
    if (mask)
        w.CtxInteger(1, *mask);
    // Eight containers are open here whether or not contents were written, since that branch
    // closes its own two.
    for (int i = 0; i < 8; ++i)
        w.End();
    return w.Take();
}

}  // namespace

TEST(Glow, AGetDirectorySaysWhetherItCameWithTheElementsContentsAndWhichFieldsItAsks)
{
    const struct {
        bool contents;
        std::optional<int64_t> mask;
    } cases[] = {{false, std::nullopt}, {true, std::nullopt}, {false, glow::kFieldsAll}, {true, glow::kFieldsValue}};
    for (const auto& c : cases) {
        std::string why;
        const auto requests = glow::DecodeRequests(GetDirectoryOn12(c.contents, c.mask), {}, &why);
        ASSERT_TRUE(requests) << why;
        ASSERT_EQ(requests->size(), 1u);
        // The contents must show up only in cached and must not add a second request. An absent
        // mask has to come back as nullopt, so the caller can tell it from a mask that was sent.
        const glow::Request& r = (*requests)[0];
        EXPECT_EQ(r.kind, glow::Request::Kind::GetDirectory);
        EXPECT_EQ(r.path, (std::vector<uint32_t>{1, 2}));
        EXPECT_TRUE(r.qualified);
        EXPECT_EQ(r.cached, c.contents);
        EXPECT_EQ(r.fieldMask, c.mask);
    }
}
