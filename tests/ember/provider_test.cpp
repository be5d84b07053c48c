// SPDX-License-Identifier: GPL-3.0-or-later
// The provider over a real TCP socket against virtual converters on real
// sockets, spoken to with hand-written S101 bytes: what the consumer libraries
// hide (packet splits, probes, keep-alives, bounds) and what needs a converter
// (identify, a set during a blink, the switch turned since the last poll).
#include "device/device_manager.h"
#include "ember/provider.h"
#include "ember/s101.h"
#include "hid/virtual/virtual_transport.h"
#include "settings/settings.h"
#include "sim/virtual_converter.h"
#include "tests/device/fixture.h"
#include "tests/ember/glow_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tarvo::ember;
using namespace std::chrono_literals;
using tarvo::testing::Reader;
using tarvo::testing::RequestBytes;
using tarvo::testing::Seen;
using K = glow::Request::Kind;
using Bytes = std::vector<uint8_t>;

// Virtual converters and a provider serving them on a free port, on a thread.
class Served {
public:
    explicit Served(std::vector<tarvo::sim::Identity> identities, ProviderOptions o = {})
    {
        for (std::size_t i = 0; i < identities.size(); ++i) {
            converters.push_back(std::make_unique<tarvo::sim::VirtualConverter>(identities[i]));
            paths.push_back(dir.File("c" + std::to_string(i) + ".sock"));
            EXPECT_TRUE(converters.back()->Listen(paths.back()));
        }
        o.port = 0;
        if (o.interval == ProviderOptions{}.interval)
            o.interval = 100ms;
        const auto socketPaths = paths;
        provider = std::make_unique<Provider>(
            o,
            [socketPaths] {
                return std::make_unique<CDeviceManager>(std::vector<std::shared_ptr<tarvo::hid::Transport>>{
                    std::make_shared<tarvo::hid::VirtualTransport>(socketPaths)});
            },
            [this](const std::string& line) {
                std::lock_guard<std::mutex> guard(logLock);
                log += line + "\n";
            });
        std::string error;
        EXPECT_TRUE(provider->Listen(&error)) << error;
        EXPECT_EQ(pipe(stop), 0);
        thread = std::thread([this] { provider->Run(stop[0]); });
    }
    ~Served()
    {
        [[maybe_unused]] const ssize_t n = write(stop[1], "x", 1);
        thread.join();
        close(stop[0]);
        close(stop[1]);
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> guard(logLock);
        return log;
    }

    tarvo::testing::TempDir dir;
    std::vector<std::unique_ptr<tarvo::sim::VirtualConverter>> converters;
    std::vector<std::string> paths;
    std::unique_ptr<Provider> provider;

private:
    int stop[2] = {-1, -1};
    std::thread thread;
    std::mutex logLock;
    std::string log;
};

// A consumer that speaks bytes: what it sends is written by hand, what it gets
// is kept as raw frames and as decoded events.
class Client {
public:
    explicit Client(uint16_t port, int receiveBuffer = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { close(m_fd); }
    int Fd() const { return m_fd; }

    void Send(const Bytes& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void Ask(K kind, std::vector<uint32_t> path, int64_t value = 0) { Send(s101::EmberFrame(RequestBytes(kind, path, value))); }

    // Reads until `done` holds for what came so far or `timeout` passes; false when
    // the provider closed the connection.
    template <typename Done> bool ReadUntil(Done done, std::chrono::milliseconds timeout = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return true;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            uint8_t buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; ++i) {
                m_frame.push_back(buffer[i]);
                if (buffer[i] == s101::kEof) {
                    frames.push_back(m_frame);
                    m_frame.clear();
                }
            }
            m_decoder.Feed(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), events);
        }
        return true;
    }
    // The elements of every Glow message received so far.
    std::vector<Seen> Elements() const
    {
        std::vector<Seen> out;
        for (const auto& e : events) {
            if (e.kind == s101::Event::Kind::Message) {
                for (const Seen& s : Reader(e.glow).elements)
                    out.push_back(s);
            }
        }
        return out;
    }
    std::size_t Messages() const
    {
        std::size_t n = 0;
        for (const auto& e : events)
            n += e.kind == s101::Event::Kind::Message;
        return n;
    }
    std::size_t KeepAliveRequests() const
    {
        std::size_t n = 0;
        for (const auto& e : events)
            n += e.kind == s101::Event::Kind::KeepAliveRequest;
        return n;
    }
    // Whether the provider has closed the connection (within `timeout`).
    bool Closed(std::chrono::milliseconds timeout)
    {
        return !ReadUntil([] { return false; }, timeout);
    }

    std::vector<Bytes> frames;
    std::vector<s101::Event> events;

private:
    int m_fd;
    Bytes m_frame;
    s101::Decoder m_decoder{1 << 20, 1 << 22};
};

tarvo::sim::Identity Serial(const std::string& serial, std::optional<std::string> port = std::nullopt)
{
    tarvo::sim::Identity id;
    id.serial = serial;
    id.port = port;
    return id;
}

// The last element at `path` in `seen`, if any.
std::optional<Seen> Find(const std::vector<Seen>& seen, std::vector<uint32_t> path)
{
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (it->path == path)
            return *it;
    }
    return std::nullopt;
}

TEST(Provider, ProbesAndJunkArePassedOverAndTheConnectionStays)
{
    Served s({Serial("PROBE001")});
    Bytes badCrc = s101::KeepAliveRequest();
    badCrc[badCrc.size() - 2] ^= 0x01;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"bytes before a frame", {'G', 'E', 'T', ' ', '/', '\r', '\n'}},
        {"a non-escaping keep-alive probe", {0xF8, 0x04, 0x00, 0x0E, 0x01, 0x01}},
        {"a frame start inside a frame", {0xFE, 0x00, 0x0E, 0x00}},
        {"an unknown S101 command", s101::Frame(Bytes{0x00, 0x0E, 0x09, 0x01})},
        {"an unknown Glow command", s101::EmberFrame(Bytes{0x60, 0x0B, 0x6B, 0x09, 0xA0, 0x07, 0x62, 0x05, 0xA0,
                                                           0x03, 0x02, 0x01, 0x63})},
        {"a bad CRC", badCrc},
    };
    for (const auto& c : cases) {
        Client client(s.provider->Port());
        client.Send(c.bytes);
        client.Ask(K::GetDirectory, {});
        ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; })) << c.name << ": closed";
        const auto seen = client.Elements();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].identifier, "tarvo") << c.name;
    }
    EXPECT_NE(s.Log().find("passed over"), std::string::npos);
}

TEST(Provider, AnswersOver1024BytesGoInSeveralPackets)
{
    Served s({Serial("SPLIT001")});
    Client client(s.provider->Port());
    client.Ask(K::GetDirectory, {1, 1});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }));
    EXPECT_EQ(client.Elements().size(), 16u);
    ASSERT_GE(client.frames.size(), 2u);
    for (const Bytes& f : client.frames) {
        // A frame's escaped bytes are at most its header, 1024 payload bytes (each
        // possibly escaped), the CRC and the delimiters.
        std::size_t unescaped = 0;
        for (std::size_t i = 1; i + 1 < f.size(); ++i)
            unescaped += f[i] != s101::kEscape;
        EXPECT_LE(unescaped, 9u + s101::kMaxPayload + 2u);
    }
}

TEST(Provider, ASilentConsumerIsAskedForAKeepAliveAndClosedWhenItStaysSilent)
{
    ProviderOptions o;
    o.keepAlive = 300ms;
    o.maxConnections = 2;
    Served s({Serial("KEEP0001")}, o);
    Client silent(s.provider->Port());
    Client answering(s.provider->Port());
    // Both places taken: a third is refused.
    Client third(s.provider->Port());
    EXPECT_TRUE(third.Closed(2000ms));
    // The one that answers each request stays; the silent one goes.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    std::size_t answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        answering.ReadUntil([&] { return answering.KeepAliveRequests() > answered; }, 100ms);
        for (; answered < answering.KeepAliveRequests(); ++answered)
            answering.Send(s101::KeepAliveResponse());
    }
    EXPECT_GE(answered, 1u);
    EXPECT_TRUE(silent.Closed(2000ms));
    EXPECT_EQ(silent.KeepAliveRequests(), 1u);
    EXPECT_NE(s.Log().find("answered no keep-alive request"), std::string::npos);
    // Its place is free again.
    Client next(s.provider->Port());
    next.Ask(K::GetDirectory, {});
    EXPECT_TRUE(next.ReadUntil([&] { return next.Messages() > 0; }));
    EXPECT_EQ(next.Messages(), 1u);
    answering.Ask(K::GetDirectory, {});
    EXPECT_TRUE(answering.ReadUntil([&] { return answering.Messages() > 0; }));
}

TEST(Provider, IdentifyAnswersOnceTheLedBlinksAndASetDuringTheBlinkIsServedAtOnce)
{
    ProviderOptions o;
    o.identify = 3000ms;
    Served s({Serial("BLINK001")}, o);
    Client client(s.provider->Port());
    client.Ask(K::GetDirectory, {1, 1});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }));
    client.Send(s101::EmberFrame(RequestBytes(K::Invoke, {1, 1, 16}, 0, 42)));
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 1; }, 2000ms));
    ASSERT_EQ(client.Messages(), 2u) << "identify answers before its blink ends";
    EXPECT_EQ(client.Elements().back().success, true);
    EXPECT_TRUE(s.converters[0]->LedBlinking());
    // A set during the blink: written through the open converter, answered with what it holds.
    const auto before = s.converters[0]->GetState().settings;
    const auto& vis = tarvo::settings::kSettings[9];
    const int row = (FindSettingItem(vis.items, vis.count, before) + 2) % vis.count;
    client.Ask(K::SetValue, {1, 1, 10}, row);
    ASSERT_TRUE(client.ReadUntil([&] {
        const auto p = Find(client.Elements(), {1, 1, 10});
        return p && p->value == glow::Value::Int(row);
    }, 2000ms));
    EXPECT_EQ(s.converters[0]->GetState().settings, MergeSettingItem(before, vis.items, vis.count, row));
    EXPECT_TRUE(s.converters[0]->LedBlinking()) << "the blink goes on";
    // Then the converter is let go: the LED stops.
    const auto end = std::chrono::steady_clock::now() + 5000ms;
    while (s.converters[0]->LedBlinking() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.converters[0]->LedBlinking());
}

TEST(Provider, ASetFindsUsbControlTurnedOffSinceTheLastPollAndWritesNothing)
{
    ProviderOptions o;
    o.interval = std::chrono::hours(1);  // the poll that following starts, then none
    Served s({Serial("TURN0001")}, o);
    Client client(s.provider->Port());
    client.Ask(K::GetDirectory, {1, 1});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }));
    ASSERT_EQ(client.Elements().at(0).access, glow::kAccessReadWrite);
    // Turned once the poll that the walk started has read it; no poll sees it after.
    std::this_thread::sleep_for(500ms);
    s.converters[0]->Update([](tarvo::sim::State& st) { st.usbCtrl = 0x00; });
    const auto before = s.converters[0]->GetState().settings;
    const auto& s1 = tarvo::settings::kSettings[0];
    const int row = 1 - FindSettingItem(s1.items, s1.count, before);
    client.Ask(K::SetValue, {1, 1, 1}, row);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 1; }));
    const auto answer = Find(client.Elements(), {1, 1, 1});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, glow::Value::Int(1 - row)) << "answered with what the converter holds";
    EXPECT_EQ(s.converters[0]->GetState().settings, before);
    // Found at write time, not by the tree: the set went to the converter and failed there.
    EXPECT_NE(s.Log().find("failed: USB control is disabled"), std::string::npos) << s.Log();
    EXPECT_EQ(s.Log().find("refused a set"), std::string::npos) << s.Log();
}

TEST(Provider, TwoConvertersWithOneSerialEachKeepTheirOwnNode)
{
    Served s({Serial("TWIN0001", "1-1"), Serial("TWIN0001", "1-2")});
    Client client(s.provider->Port());
    client.Ask(K::GetDirectory, {1});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }));
    const auto nodes = client.Elements();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_NE(nodes[0].identifier, nodes[1].identifier);
    client.Ask(K::GetDirectory, {1, 1});
    client.Ask(K::GetDirectory, {1, 2});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 2; }));
    // The first is unplugged: its node goes offline and never drives the second.
    s.converters[0]->Stop();
    ASSERT_TRUE(client.ReadUntil([&] {
        const auto n = Find(client.Elements(), {1, 1});
        return n && n->online == false;
    }));
    const auto second = s.converters[1]->GetState().settings;
    const std::size_t asked = client.Messages();
    client.Ask(K::SetValue, {1, 1, 5}, 1);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > asked; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.converters[1]->GetState().settings, second);
    EXPECT_NE(s.Log().find("not plugged in"), std::string::npos) << s.Log();
    // Plugged back, the first takes its own node again.
    ASSERT_TRUE(s.converters[0]->Listen(s.paths[0]));
    EXPECT_TRUE(client.ReadUntil([&] {
        const auto n = Find(client.Elements(), {1, 1});
        return n && n->online == true;
    }));
    const auto other = Find(client.Elements(), {1, 2});
    EXPECT_TRUE(!other || other->online != false);
    // Both unplugged, the second back first: it takes its own node, never the first's.
    s.converters[0]->Stop();
    s.converters[1]->Stop();
    ASSERT_TRUE(client.ReadUntil([&] {
        const auto a = Find(client.Elements(), {1, 1}), b = Find(client.Elements(), {1, 2});
        return a && b && a->online == false && b->online == false;
    }));
    ASSERT_TRUE(s.converters[1]->Listen(s.paths[1]));
    ASSERT_TRUE(client.ReadUntil([&] {
        const auto b = Find(client.Elements(), {1, 2});
        return b && b->online == true;
    }));
    EXPECT_EQ(Find(client.Elements(), {1, 1})->online, false);
}

TEST(Provider, TheWorkOfAConsumerThatLeavesIsDropped)
{
    Served s({Serial("LEAVE001")});
    // A slow bus: each answer 100 ms after its request, so that sets queue up.
    s.converters[0]->SetLatency(100000us);
    {
        Client client(s.provider->Port());
        client.Ask(K::GetDirectory, {1, 1});
        ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }, 10000ms));
        s.converters[0]->ClearFrames();
        for (int i = 0; i < 12; ++i)
            client.Ask(K::SetValue, {1, 1, 5}, i % 2);
        ASSERT_TRUE(s.converters[0]->WaitForFrames(1, 5000ms));
    }  // gone, with most of its sets still queued
    std::this_thread::sleep_for(2500ms);
    const std::size_t settled = s.converters[0]->Frames().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(s.converters[0]->Frames().size(), settled) << "work went on for a consumer that left";
    // One set takes about a dozen transactions: far fewer than twelve sets' worth ran.
    EXPECT_LT(settled, 40u);
}

TEST(Provider, OneMessageIsAnsweredForAtMostMaxRequests)
{
    ProviderOptions o;
    o.maxRequests = 4;
    Served s({Serial("MANY0001")}, o);
    Client client(s.provider->Port());
    // Ten GetDirectory commands at the root of one message.
    ber::Writer w;
    w.Begin(ber::App(glow::kRoot));
    w.Begin(ber::App(glow::kRootElementCollection));
    for (int i = 0; i < 10; ++i) {
        w.Begin(ber::Ctx(0));
        w.Begin(ber::App(glow::kCommand));
        w.CtxInteger(0, glow::kGetDirectory);
        w.End();
        w.End();
    }
    w.End();
    w.End();
    client.Send(s101::EmberFrame(w.Bytes()));
    client.ReadUntil([] { return false; }, 500ms);
    EXPECT_EQ(client.Messages(), 4u);
    EXPECT_NE(s.Log().find("passed over 6 of 10 requests"), std::string::npos) << s.Log();
}

TEST(Provider, AConsumerThatDoesNotReadIsClosedOnceItsBacklogPassesTheBound)
{
    ProviderOptions o;
    o.maxOutput = 64 * 1024;
    Served s({Serial("SLOW0001")}, o);
    Client slow(s.provider->Port(), 4096);
    Client other(s.provider->Port());
    // Asks for the largest answer (about 2 kB) over and over, and reads none of it.
    Bytes asks;
    for (int i = 0; i < 32; ++i) {
        const Bytes one = s101::EmberFrame(RequestBytes(K::GetDirectory, {1, 1}));
        asks.insert(asks.end(), one.begin(), one.end());
    }
    bool closed = false;
    for (int round = 0; round < 200 && !closed; ++round) {
        closed = ::send(slow.Fd(), asks.data(), asks.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        std::this_thread::sleep_for(10ms);
        closed = closed || s.Log().find("does not read what it is sent") != std::string::npos;
    }
    EXPECT_TRUE(closed) << s.Log();
    // Another consumer is served as before.
    other.Ask(K::GetDirectory, {1, 1});
    EXPECT_TRUE(other.ReadUntil([&] { return other.Messages() > 0; }));
    EXPECT_EQ(other.Elements().size(), 16u);
}

TEST(Provider, OneConverterQueuesAtMostItsBoundAndRefusesTheRestAtOnce)
{
    Served s({Serial("BUSY0001")});
    s.converters[0]->SetLatency(20000us);  // a slow bus, so that sets pile up
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < 3; ++c) {
        clients.push_back(std::make_unique<Client>(s.provider->Port()));
        clients.back()->Ask(K::GetDirectory, {1, 1});
        ASSERT_TRUE(clients.back()->ReadUntil([&] { return clients.back()->Messages() > 0; }, 10000ms));
    }
    // Three consumers, sixteen sets each: more than the converter's queue holds.
    for (auto& c : clients) {
        for (int i = 0; i < 16; ++i)
            c->Ask(K::SetValue, {1, 1, 5}, i % 2);
    }
    const auto end = std::chrono::steady_clock::now() + 3000ms;
    while (s.Log().find("sets and identifies waiting") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(s.Log().find("sets and identifies waiting"), std::string::npos) << s.Log();
}

TEST(Provider, AFloodOfLogLinesIsCutAndCounted)
{
    Served s({Serial("FLOOD001")});
    Client client(s.provider->Port());
    Bytes bad = s101::KeepAliveRequest();
    bad[bad.size() - 2] ^= 0x01;  // a bad CRC: passed over, with a log line each
    Bytes flood;
    for (int i = 0; i < 500; ++i)
        flood.insert(flood.end(), bad.begin(), bad.end());
    client.Send(flood);
    client.Ask(K::GetDirectory, {});
    ASSERT_TRUE(client.ReadUntil([&] { return client.Messages() > 0; }));
    std::size_t lines = 0;
    const std::string log = s.Log();
    for (std::size_t at = log.find("passed over"); at != std::string::npos; at = log.find("passed over", at + 1))
        ++lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, 50u) << "every bad frame was logged";
}

TEST(Provider, ListensOnTheAddressItNames)
{
    tarvo::testing::TempDir dir;
    ProviderOptions o;
    o.address = "0";
    o.port = 0;
    Provider p(o, [] { return std::make_unique<CDeviceManager>(std::vector<std::shared_ptr<tarvo::hid::Transport>>{}); },
               [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(p.Listen(&error)) << error;
    EXPECT_EQ(p.Address(), "0.0.0.0");
}

}  // namespace
