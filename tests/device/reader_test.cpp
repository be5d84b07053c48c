// SPDX-License-Identifier: GPL-3.0-or-later
// The reader thread, fed exactly the reports a test chooses: what it keeps,
// what it signals, when it pauses, and how it ends.
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace p = tarvo::protocol;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the reader has left in the device: every answer slot and response event.
struct CDeviceProbe {
    static constexpr std::size_t kEvents = p::kResponseEventCount;
    struct Slots {
        std::array<bool, kEvents> set{};
        std::array<bool, kEvents> fresh{};
        std::array<std::array<uint8_t, p::kFrameSize>, kEvents> answers{};
        bool operator==(const Slots&) const = default;
    };
    static Slots Look(CDevice& device)
    {
        Slots slots;
        std::lock_guard lock(device.m_responseLock);
        for (std::size_t e = 0; e < kEvents; ++e)
            slots.set[e] = device.m_events[e].IsSet();
        slots.fresh = device.m_answerFresh;
        slots.answers = device.m_answers;
        return slots;
    }
    // As a command does before it writes: its answer is the one with this seqno.
    static void Await(CDevice& device, p::ResponseEvent event, uint8_t seqno)
    {
        std::lock_guard lock(device.m_responseLock);
        device.m_awaiting[event] = seqno;
    }
};

namespace {

// A converter the test speaks for: the reader gets exactly the queued reports,
// and the test can tell when the reader is done with them.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> queue;
    bool cancelled = false;
    bool reading = false;  // the reader is inside Read
    int connections = 0;   // open now
    bool closedUnderARead = false;
    std::atomic<bool> readerEnded{false};
    std::vector<Clock::time_point> asked;   // when each Read began
    std::vector<Clock::time_point> handed;  // when each report was handed over
    std::function<void()> onCancel;         // runs on the thread that cancels

    // All at once: each is there for the asking as soon as the reader is.
    void Push(std::vector<Bytes> reports)
    {
        std::lock_guard lock(mutex);
        for (Bytes& r : reports)
            queue.push_back(std::move(r));
        changed.notify_all();
    }
    // True once the reader has dealt with every queued report and waits for the next.
    bool WaitIdle()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return queue.empty() && reading; });
    }
};

// Tells when the thread that reads has ended: thread_local objects go just
// before their thread does, so a join returns only after this one is gone.
struct ThreadEnd {
    std::atomic<bool>* ended = nullptr;
    ~ThreadEnd()
    {
        if (ended)
            ended->store(true);
    }
};
thread_local ThreadEnd t_threadEnd;

class ScriptConnection : public tarvo::hid::Connection {
public:
    explicit ScriptConnection(Script& script) : m_script(script) {}
    ~ScriptConnection() override
    {
        std::lock_guard lock(m_script.mutex);
        --m_script.connections;
        m_script.closedUnderARead = m_script.closedUnderARead || m_script.reading;
    }
    bool Write(std::span<const uint8_t>) override { return true; }
    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer) override
    {
        std::unique_lock lock(m_script.mutex);
        t_threadEnd.ended = &m_script.readerEnded;
        m_script.asked.push_back(Clock::now());
        m_script.reading = true;
        m_script.changed.notify_all();
        m_script.changed.wait(lock, [&] { return m_script.cancelled || !m_script.queue.empty(); });
        m_script.reading = false;
        if (m_script.cancelled)
            return {tarvo::hid::ReadStatus::Cancelled, 0};
        const Bytes report = std::move(m_script.queue.front());
        m_script.queue.pop_front();
        m_script.handed.push_back(Clock::now());
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return {tarvo::hid::ReadStatus::Ok, n};
    }
    void Cancel() override
    {
        {
            std::lock_guard lock(m_script.mutex);
            m_script.cancelled = true;
            m_script.changed.notify_all();
        }
        if (m_script.onCancel)
            m_script.onCancel();
    }

private:
    Script& m_script;
};

class ScriptTransport : public tarvo::hid::Transport {
public:
    explicit ScriptTransport(Script& script) : m_script(script) {}
    std::vector<tarvo::hid::DeviceInfo> Enumerate() override { return {}; }
    tarvo::hid::OpenResult Open(const std::string&) override
    {
        std::lock_guard lock(m_script.mutex);
        m_script.cancelled = false;
        ++m_script.connections;
        return {std::make_unique<ScriptConnection>(m_script), {}};
    }

private:
    Script& m_script;
};

struct Pause {
    std::chrono::milliseconds length;
    std::size_t afterReports;  // reports handed to the reader before it
    bool operator==(const Pause&) const = default;
};

// An open device on a script. Another product than the supported one, so that
// opening and closing send nothing (no identify LED) and every report read is
// one the test queued.
struct ScriptedDevice {
    explicit ScriptedDevice(bool hookPauses = true)
    {
        tarvo::hid::DeviceInfo info;
        info.path = "scripted";
        info.vendorId = tarvo::device::VendorId;
        info.productId = 0xA018;
        info.inputReportLength = 65;
        info.outputReportLength = 65;
        device = std::make_shared<CDevice>(std::make_shared<ScriptTransport>(script), info);
        if (hookPauses) {
            device->SetPauseHook([this](std::chrono::milliseconds length) {
                std::lock_guard lock(script.mutex);
                pauses.push_back({length, script.handed.size()});
            });
        }
        if (device->Open() != S_OK)
            throw std::runtime_error("open failed");
        if (!script.WaitIdle())
            throw std::runtime_error("the reader never read");
    }
    // Queues the report and waits until the reader has dealt with it.
    void Feed(Bytes report)
    {
        script.Push({std::move(report)});
        ASSERT_TRUE(script.WaitIdle()) << "the reader did not come back for the next report";
    }
    std::vector<Pause> Pauses()
    {
        std::lock_guard lock(script.mutex);
        return pauses;
    }

    Script script;
    std::vector<Pause> pauses;  // guarded by script.mutex
    std::shared_ptr<CDevice> device;
};

// An input report: report ID 0, the response id, a seqno, then `fill`.
Bytes Report(uint8_t id, uint8_t fill, std::size_t length = 65)
{
    Bytes r(length, fill);
    r[0] = 0;
    if (length > 1)
        r[1] = id;
    if (length > 2)
        r[2] = 0x07;
    return r;
}

// The report as the answer slot holds it: a whole frame, zero beyond the report.
std::array<uint8_t, p::kFrameSize> AsSlot(const Bytes& report)
{
    std::array<uint8_t, p::kFrameSize> slot{};
    std::copy_n(report.begin(), std::min(report.size(), slot.size()), slot.begin());
    return slot;
}

}  // namespace

TEST(Reader, AReportWithoutAResponseIdChangesNothingAndCostsNoPause)
{
    ScriptedDevice d;
    // An answer no command has taken yet: it must survive what follows.
    d.Feed(Report(0x64, 0xA1));
    const CDeviceProbe::Slots before = CDeviceProbe::Look(*d.device);
    ASSERT_TRUE(before.set[p::kEvUnasked100]);

    const Bytes zeroIds[] = {Report(0x00, 0xB2), Report(0x00, 0x64), Report(0x00, 0x10, 3),
                             Report(0x00, 0xFF, 2)};
    for (const Bytes& report : zeroIds)
        d.Feed(report);
    EXPECT_EQ(CDeviceProbe::Look(*d.device), before);
    EXPECT_TRUE(d.Pauses().empty()) << "the reader paused for a report without a response id";
}

TEST(Reader, AnUnknownResponseIdIsKeptNowhereSignalsNothingAndPauses)
{
    ScriptedDevice d;
    d.Feed(Report(0x64, 0xA1));
    const CDeviceProbe::Slots before = CDeviceProbe::Look(*d.device);

    const uint8_t unknown[] = {0x03, 0x33, 0x67, 0x68, 0x80, 0x90, 0xFF};
    std::vector<Pause> expected;
    std::size_t handed = 1;
    for (uint8_t id : unknown) {
        SCOPED_TRACE(int{id});
        d.Feed(Report(id, 0xC3));
        ++handed;
        expected.push_back({tarvo::device::kReadRetryPause, handed});
        EXPECT_EQ(CDeviceProbe::Look(*d.device), before);
        // One pause, right after this report and before the next read.
        EXPECT_EQ(d.Pauses(), expected);
    }
}

TEST(Reader, WithoutAHookThePauseAfterAnUnknownIdLastsItsTwentyMilliseconds)
{
    ScriptedDevice d(false);
    d.script.Push({Report(0x33, 0xC3), Report(0x64, 0xA1)});
    ASSERT_TRUE(d.script.WaitIdle());
    std::lock_guard lock(d.script.mutex);
    ASSERT_EQ(d.script.handed.size(), 2u);
    ASSERT_EQ(d.script.asked.size(), 3u);
    // The read after the unknown id began no sooner than the pause allows.
    EXPECT_GE(d.script.asked[1] - d.script.handed[0], tarvo::device::kReadRetryPause);
}

TEST(Reader, EachResponseIdSetsItsEventAndKeepsItsReport)
{
    struct Case {
        uint8_t id;
        p::ResponseEvent event;
    };
    // 102 and 105 share one event; the rest have one each.
    const Case cases[] = {
        {0x66, p::kEvUnasked102Or105}, {0x69, p::kEvUnasked102Or105}, {0x10, p::kEvVer},     {0x01, p::kEvI2cRead},
        {0x02, p::kEvI2cWrite},  {0x05, p::kEvGpioWrite}, {0x06, p::kEvGpioRead}, {0x0A, p::kEvSpiWrite},
        {0x0B, p::kEvSpiRead},   {0x64, p::kEvUnasked100},       {0x65, p::kEvUnasked101},      {0x0E, p::kEvUnasked14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.id});
        ScriptedDevice d;
        const Bytes report = Report(c.id, static_cast<uint8_t>(0x40 + c.id));
        if (p::AnswersACommand(c.event)) {
            // A command's answer is kept only while that command waits for its seqno.
            const CDeviceProbe::Slots before = CDeviceProbe::Look(*d.device);
            d.Feed(report);
            CDeviceProbe::Await(*d.device, c.event, 0x08);
            d.Feed(report);
            EXPECT_EQ(CDeviceProbe::Look(*d.device), before) << "an answer no command waits for was kept";
            EXPECT_EQ(d.device->StrayReports(), 2u);
            CDeviceProbe::Await(*d.device, c.event, 0x07);
        }
        d.Feed(report);
        const CDeviceProbe::Slots slots = CDeviceProbe::Look(*d.device);
        for (std::size_t e = 0; e < CDeviceProbe::kEvents; ++e)
            EXPECT_EQ(slots.set[e], e == static_cast<std::size_t>(c.event)) << "event " << e;
        EXPECT_EQ(slots.answers[c.event], AsSlot(report));
        EXPECT_TRUE(d.Pauses().empty());
    }
}

TEST(Reader, ALaterReportWithTheSameIdAndSeqnoNeverReplacesAnAnswerNotYetTaken)
{
    // Both reports arrive before the command takes its answer: the first stays.
    for (const uint8_t id : {uint8_t{0x01}, uint8_t{0x06}, uint8_t{0x10}, uint8_t{0x0B}}) {
        SCOPED_TRACE(int{id});
        ScriptedDevice d;
        const p::ResponseEvent event = p::EventOf(id);
        ASSERT_TRUE(p::AnswersACommand(event));
        CDeviceProbe::Await(*d.device, event, 0x07);
        const Bytes answer = Report(id, 0x41), later = Report(id, 0x52);
        d.Feed(answer);
        d.Feed(later);
        EXPECT_EQ(CDeviceProbe::Look(*d.device).answers[event], AsSlot(answer));
    }
}

TEST(Reader, DestroyingAnOpenDeviceLogsCloseEndsTheReaderAndClosesTheHandles)
{
    ScriptedDevice d;
    d.Feed(Report(0x64, 0xA1));  // the reader runs and waits in a read
    ASSERT_EQ(d.script.connections, 1);
    ASSERT_FALSE(d.script.readerEnded);

    // The device log goes with the device: read it while the close wakes the reader.
    const CDevice* device = d.device.get();
    std::vector<std::wstring> logAtCancel;
    d.script.onCancel = [&] { logAtCancel = tarvo::testing::Messages(*device); };
    d.device.reset();

    ASSERT_FALSE(logAtCancel.empty()) << "the reader was never woken";
    EXPECT_EQ(logAtCancel.back(), L"Close scripted");
    std::lock_guard lock(d.script.mutex);
    EXPECT_EQ(d.script.connections, 0) << "the handles outlived the device";
    EXPECT_FALSE(d.script.closedUnderARead) << "the handles were closed under a running read";
    EXPECT_FALSE(d.script.reading);
    EXPECT_TRUE(d.script.readerEnded) << "the reader thread outlived the device";
}

TEST(Reader, AnAnswerSignalledAfterItsCommandGaveUpDoesNotWakeTheNext)
{
    // The answer comes just as its command times out: the reader keeps it and
    // signals after the command has left. The next command of that id must
    // wait for its own answer (none comes here), not take the one left behind.
    ScriptedDevice d;
    CDeviceProbe::Await(*d.device, p::kEvVer, 0x07);
    Bytes late = Report(0x10, 0x00);  // seqno 0x07
    late[p::kOffVersion] = 0x2A;  // version 42
    d.Feed(late);
    ASSERT_TRUE(CDeviceProbe::Look(*d.device).set[p::kEvVer]);

    uint32_t version = 5;
    EXPECT_FALSE(d.device->VER(version)) << "woken by the answer of the command before: " << version;
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(tarvo::testing::Messages(*d.device).back(), L"Error: VER(command timeout)");
}
