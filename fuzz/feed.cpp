// SPDX-License-Identifier: GPL-3.0-or-later
// The fuzz targets' converters: open CDevices whose transport hands the
// reader the fuzzer's bytes as input reports of any length, some before each
// answer, with read errors and unplugs among them.
//
// The converters stay open from one input to the next, as a converter stays
// plugged in; one is made per pair of report lengths. Each write takes from
// the input: a few reports of any length (unsolicited or garbage), then an
// answer that carries the request's response id so that the command wakes at
// once (its length and its other bytes are the input's as well; its seqno too,
// and one with another seqno is followed by the same answer with the request's).
// The reader's pause after a failed read or an unknown id is hooked out: it
// only slows the reader down, and an input would pay it many times over.
#include "fuzz/feed.h"

#include "device/protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

// The fuzzer's own waits: left out of the coverage instrumentation, whose
// comparison hooks would otherwise run on every turn of a spin (and kept out
// of line, or the instrumented caller's rule would apply to them).
#define TARVO_FUZZ_UNTRACED __attribute__((noinline, no_sanitize("coverage")))

namespace tarvo::fuzz {
namespace {

namespace p = tarvo::protocol;

constexpr std::size_t kMaxReport = 300;  // longer than any report length a converter gives

struct Report {
    tarvo::hid::ReadStatus status = tarvo::hid::ReadStatus::Ok;
    std::size_t length = 0;
    std::array<uint8_t, kMaxReport> bytes{};
};

// The current input and the reports made from it; shared by the writer and the reader thread.
class Feed {
public:
    explicit Feed(std::size_t inputLength) : m_inputLength(inputLength) {}

    // The next input; reports the last one left unread go, so that an input
    // plays the same whatever ran before it.
    void Begin(const uint8_t* data, std::size_t size)
    {
        Start(data, size);
        s_current.store(this, std::memory_order_relaxed);
    }
    void End() { Start(kNothing, 0); }  // the input's bytes go with the call

    // How many operations the input asks for, and which.
    int Operation(int last)
    {
        std::lock_guard lock(m_mutex);
        return m_input->ConsumeIntegralInRange(0, last);
    }

    // Queues the reports the input makes for this request, then waits (briefly)
    // until the reader has taken and handled all of them, so that the command
    // finds its answer there when it starts to wait: no thread is put to sleep
    // and woken for it, which would cost more than the rest of the input.
    bool OnWrite(std::span<const uint8_t> request)
    {
        if (!Queue(request))
            return false;
        AwaitHandled(m_queued.load(std::memory_order_acquire));
        return true;
    }

private:
    void Start(const uint8_t* data, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        m_input.emplace(data, size);
        Drop();
        m_extras = 0;
    }

    TARVO_FUZZ_UNTRACED void AwaitHandled(uint64_t queued) const
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; m_handled.load(std::memory_order_acquire) < queued && now - start < kHandOffWait;
             now = std::chrono::steady_clock::now()) {
            // Watching costs nothing while the reader has a processor of its
            // own; when it has not, this one is given up for it.
            if (now - start < kHandOffSpin)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
    }

    // Under the lock: the slot of the next report queued, or none when the
    // ring is full (a reader that has stopped and an input of many commands).
    Report* NextSlot(std::size_t ahead)
    {
        const uint64_t tail = m_queued.load(std::memory_order_relaxed) + ahead;
        if (tail - m_taken.load(std::memory_order_relaxed) >= kRing)
            return nullptr;
        return &m_ring[tail % kRing];
    }

    bool Queue(std::span<const uint8_t> request)
    {
        std::lock_guard lock(m_mutex);
        if (request.size() <= p::kOffSeqno)
            return false;
        const uint8_t flags = m_input->ConsumeIntegral<uint8_t>();
        if (flags == 0xFF)
            return false;  // the write fails
        const int extra = std::min(flags & 0x3, kMaxExtras - m_extras);
        if (!NextSlot(extra))
            return false;  // the device takes no more: the write fails
        m_extras += extra;
        for (int i = 0; i < extra; ++i) {
            Report& r = *NextSlot(0);
            const uint8_t kind = m_input->ConsumeIntegral<uint8_t>();
            r.status = kind == 0xFE   ? tarvo::hid::ReadStatus::Error
                       : kind == 0xFD ? tarvo::hid::ReadStatus::Disconnected
                                      : tarvo::hid::ReadStatus::Ok;
            r.length = r.status != tarvo::hid::ReadStatus::Ok
                           ? 0
                           : m_input->ConsumeData(r.bytes.data(), m_input->ConsumeIntegralInRange<std::size_t>(0, kMaxReport));
            m_queued.fetch_add(1, std::memory_order_release);
        }
        // Every command is answered: one left waiting would cost its whole
        // time-out, and the time-outs have tests of their own.
        Report& answer = *NextSlot(0);
        answer.status = tarvo::hid::ReadStatus::Ok;
        answer.length = (flags & 0x40) ? m_input->ConsumeIntegralInRange<std::size_t>(p::kOffSeqno + 1, kMaxReport)
                                       : m_inputLength;
        const std::size_t given = m_input->ConsumeData(answer.bytes.data(), answer.length);
        std::fill(answer.bytes.begin() + given, answer.bytes.begin() + answer.length, 0);
        answer.bytes[p::kOffCommand] = request[p::kOffCommand];
        // Relative to the request's seqno, so that an input reads the same
        // whatever seqno the device has come to.
        answer.bytes[p::kOffSeqno] = (flags & 0x20) ? request[p::kOffSeqno]
                                                    : static_cast<uint8_t>(request[p::kOffSeqno] + answer.bytes[p::kOffSeqno]);
        m_queued.fetch_add(1, std::memory_order_release);
        // An answer with another seqno is no answer: the command would wait
        // out its time-out. The same bytes follow with the request's seqno.
        if (answer.bytes[p::kOffSeqno] != request[p::kOffSeqno]) {
            if (Report* echo = NextSlot(0)) {
                *echo = answer;
                echo->bytes[p::kOffSeqno] = request[p::kOffSeqno];
                m_queued.fetch_add(1, std::memory_order_release);
            }
        }
        m_ready.store(true, std::memory_order_release);
        m_changed.notify_all();
        return true;
    }

    // Under the lock: the queued reports go unread.
    void Drop()
    {
        m_taken.store(m_queued.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m_ready.store(m_cancelled, std::memory_order_release);
    }

    // The reader stays awake a while before it sleeps, as the next command's
    // reports come within microseconds; only the reader of the converter in
    // use does, so that no other takes the processor it needs. After its
    // first microseconds it gives the processor up at each turn: when it
    // shares one with the fuzzing thread, that thread must run to write.
    TARVO_FUZZ_UNTRACED void Watch() const
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; !m_ready.load(std::memory_order_acquire) &&
                               s_current.load(std::memory_order_relaxed) == this && now - start < kReaderSpin;
             now = std::chrono::steady_clock::now()) {
            if (now - start < kReaderPauseSpin)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
    }

public:
    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer)
    {
        // Back for more: every report taken so far has been handled.
        m_handled.store(m_taken.load(std::memory_order_relaxed), std::memory_order_release);
        Watch();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_cancelled || m_queued.load(std::memory_order_relaxed) != m_taken.load(std::memory_order_relaxed);
        });
        if (m_cancelled)
            return {tarvo::hid::ReadStatus::Cancelled, 0};
        const Report& r = m_ring[m_taken.load(std::memory_order_relaxed) % kRing];
        // As every transport does: a report longer than the buffer is cut to it.
        const std::size_t n = std::min(r.length, buffer.size());
        std::copy_n(r.bytes.begin(), n, buffer.begin());
        const tarvo::hid::ReadResult result{r.status, r.status == tarvo::hid::ReadStatus::Ok ? n : 0};
        m_taken.fetch_add(1, std::memory_order_relaxed);
        m_ready.store(m_queued.load(std::memory_order_relaxed) != m_taken.load(std::memory_order_relaxed),
                      std::memory_order_release);
        return result;
    }

    void Cancel()
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_ready.store(true, std::memory_order_release);
        m_changed.notify_all();
    }

    void Reopen()
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = false;
        Drop();
    }

private:
    // Reports live in a ring made once: a report allocated per write would
    // cost the sanitizers' allocator more than the rest of the write.
    static constexpr std::size_t kRing = 128;
    static constexpr int kMaxExtras = 6;
    static constexpr std::chrono::microseconds kReaderSpin{200};
    static constexpr std::chrono::microseconds kReaderPauseSpin{20};
    // The reader needs microseconds; a report that makes it pause, or a reader
    // that has stopped, leaves the command to wait as it always does.
    static constexpr std::chrono::microseconds kHandOffWait{2000};
    static constexpr std::chrono::microseconds kHandOffSpin{20};
    static inline std::atomic<const Feed*> s_current{nullptr};  // the feed of the input running
    static constexpr uint8_t kNothing[1] = {};  // no input: an empty one, never a null one

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<FuzzedDataProvider> m_input{std::in_place, kNothing, 0};
    std::array<Report, kRing> m_ring;
    bool m_cancelled = false;
    std::atomic<bool> m_ready{false};    // a report queued or the read cancelled: Read's wait is over
    std::atomic<uint64_t> m_queued{0};   // reports ever queued; written under the lock
    std::atomic<uint64_t> m_taken{0};    // reports ever taken by the reader or dropped; written under the lock
    std::atomic<uint64_t> m_handled{0};  // of those, the ones the reader is done with
    int m_extras = 0;
    const std::size_t m_inputLength;
};


// One open device per pair of report lengths, each with its own feed.
struct Converter {
    Converter(uint16_t inputLength, uint16_t outputLength);
    Feed feed;
    std::unique_ptr<CDevice> device;  // goes before the feed it reads
};

class FeedConnection : public tarvo::hid::Connection {
public:
    explicit FeedConnection(Feed& feed) : m_feed(feed) {}
    bool Write(std::span<const uint8_t> report) override { return m_feed.OnWrite(report); }
    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer) override { return m_feed.Read(buffer); }
    void Cancel() override { m_feed.Cancel(); }

private:
    Feed& m_feed;
};

class FeedTransport : public tarvo::hid::Transport {
public:
    explicit FeedTransport(Feed& feed) : m_feed(feed) {}
    std::vector<tarvo::hid::DeviceInfo> Enumerate() override { return {}; }
    tarvo::hid::OpenResult Open(const std::string&) override
    {
        m_feed.Reopen();
        return {std::make_unique<FeedConnection>(m_feed), {}};
    }

private:
    Feed& m_feed;
};

// Input report lengths a converter may give: the protocol's least, the usual, longer than a frame.
constexpr uint16_t kInputLengths[] = {44, 64, 65, 127, 128, 129, 300};
// Output report lengths: the protocol's least, the usual.
constexpr uint16_t kOutputLengths[] = {15, 65};

Converter::Converter(uint16_t inputLength, uint16_t outputLength) : feed(inputLength)
{
    tarvo::hid::DeviceInfo info;
    info.path = "fuzz";
    info.vendorId = tarvo::device::VendorId;
    info.productId = tarvo::device::kProductId;
    info.inputReportLength = inputLength;
    info.outputReportLength = outputLength;
    device = std::make_unique<CDevice>(std::make_shared<FeedTransport>(feed), info);
    device->SetPauseHook([](std::chrono::milliseconds) {});
    if (device->Open() != S_OK)
        __builtin_trap();  // the lengths above are all long enough
}

Converter& ConverterFor(uint8_t choice)
{
    static std::array<std::unique_ptr<Converter>, std::size(kInputLengths) * std::size(kOutputLengths)> converters;
    const std::size_t in = choice % std::size(kInputLengths);
    const std::size_t out = (choice >> 7) & 1;
    std::unique_ptr<Converter>& c = converters[in * std::size(kOutputLengths) + out];
    if (!c)
        c = std::make_unique<Converter>(kInputLengths[in], kOutputLengths[out]);
    return *c;
}

}  // namespace

void Play(const uint8_t* data, std::size_t size, int last, void (*operate)(CDevice& device, int choice))
{
    if (size < 1)
        return;
    Converter& converter = ConverterFor(data[0]);
    converter.feed.Begin(data + 1, size - 1);
    const int operations = 1 + converter.feed.Operation(3);
    for (int i = 0; i < operations; ++i)
        operate(*converter.device, converter.feed.Operation(last));
    converter.feed.End();
}

void Run(CDevice& device, int operation)
{
    bool enabled = false;
    uint32_t word = 0, first = 0, second = 0;
    uint8_t byte = 0;
    switch (operation) {
    case 0: device.GetUsbCtrlMode(enabled); break;
    case 1: device.ReadSettings(word); break;
    case 2: device.WriteSettings(0x5A5A5A5A); break;
    case 3: device.ReadFirmwareVersion(word); break;
    case 4: device.VER(word); break;
    case 5: device.GPIOR(first, second); break;
    case 6: device.SPIR(byte); break;
    case 7: device.IICRe(byte); break;
    case 8: device.BlinkLED(true); break;
    default: device.BlinkLED(false); break;
    }
}

void Reopen(CDevice& device)
{
    device.Close();
    if (device.Open() != S_OK)
        __builtin_trap();
}

}  // namespace tarvo::fuzz
