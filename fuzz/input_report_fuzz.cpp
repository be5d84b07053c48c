// The device's reader and commands fed input reports of any bytes and any
// length, some before each answer, with read errors and unplugs among them:
// nothing may crash, overrun, hang or deadlock.
//
// The devices stay open from one input to the next, as a converter stays
// plugged in; each input drives a few operations on one of them. Each write
// takes from the input: a few reports of any length (unsolicited or garbage),
// then an answer that carries the request's response id so that the command
// wakes at once (its seqno, its length and its other bytes are the input's as
// well). The reader's pause after a failed read or an unknown id is hooked out:
// it only slows the reader down, and an input would pay it many times over.
#include "device/device.h"
#include "device/protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace p = tarvo::protocol;

struct Report {
    tarvo::hid::ReadStatus status = tarvo::hid::ReadStatus::Ok;
    std::vector<uint8_t> bytes;
};

// The current input and the reports made from it; shared by the writer and the reader thread.
class Feed {
public:
    explicit Feed(std::size_t inputLength) : m_inputLength(inputLength) {}

    // The next input; reports the last one left unread go, so that an input
    // plays the same whatever ran before it.
    void Begin(const uint8_t* data, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        m_input.emplace(data, size);
        Drop();
        m_extras = 0;
    }
    void End() { Begin(nullptr, 0); }  // the input's bytes go with the call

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
        const uint64_t queued = m_queued.load(std::memory_order_acquire);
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
        return true;
    }

private:
    bool Queue(std::span<const uint8_t> request)
    {
        std::lock_guard lock(m_mutex);
        if (request.size() <= p::kOffSeqno)
            return false;
        const uint8_t flags = m_input->ConsumeIntegral<uint8_t>();
        if (flags == 0xFF)
            return false;  // the write fails
        const int extra = std::min(flags & 0x3, kMaxExtras - m_extras);
        m_extras += extra;
        for (int i = 0; i < extra; ++i) {
            Report r;
            const uint8_t kind = m_input->ConsumeIntegral<uint8_t>();
            if (kind == 0xFE)
                r.status = tarvo::hid::ReadStatus::Error;
            else if (kind == 0xFD)
                r.status = tarvo::hid::ReadStatus::Disconnected;
            else
                r.bytes = m_input->ConsumeBytes<uint8_t>(m_input->ConsumeIntegralInRange<std::size_t>(0, 300));
            m_queue.push_back(std::move(r));
            m_queued.fetch_add(1, std::memory_order_release);
        }
        // Every command is answered: one left waiting would cost its whole
        // time-out, and the time-outs have tests of their own.
        Report answer;
        const std::size_t length = (flags & 0x40) ? m_input->ConsumeIntegralInRange<std::size_t>(p::kOffSeqno + 1, 300)
                                                  : m_inputLength;
        answer.bytes = m_input->ConsumeBytes<uint8_t>(length);
        answer.bytes.resize(length);
        answer.bytes[p::kOffCommand] = request[p::kOffCommand];
        // Relative to the request's seqno, so that an input reads the same
        // whatever seqno the device has come to.
        answer.bytes[p::kOffSeqno] = (flags & 0x20) ? request[p::kOffSeqno]
                                                    : static_cast<uint8_t>(request[p::kOffSeqno] + answer.bytes[p::kOffSeqno]);
        m_queue.push_back(std::move(answer));
        m_queued.fetch_add(1, std::memory_order_release);
        m_ready.store(true, std::memory_order_release);
        m_changed.notify_all();
        return true;
    }

    // Under the lock: the queued reports go unread.
    void Drop()
    {
        m_taken.fetch_add(m_queue.size(), std::memory_order_relaxed);
        m_queue.clear();
        m_ready.store(m_cancelled, std::memory_order_release);
    }

public:
    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer)
    {
        // Back for more: every report taken so far has been handled.
        m_handled.store(m_taken.load(std::memory_order_relaxed), std::memory_order_release);
        // The reader stays awake a while before it sleeps: the next command's
        // reports come within microseconds.
        const auto spinEnd = std::chrono::steady_clock::now() + kReaderSpin;
        while (!m_ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd)
            __builtin_ia32_pause();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_cancelled || !m_queue.empty(); });
        if (m_cancelled)
            return {tarvo::hid::ReadStatus::Cancelled, 0};
        Report r = std::move(m_queue.front());
        m_queue.pop_front();
        m_taken.fetch_add(1, std::memory_order_relaxed);
        m_ready.store(!m_queue.empty(), std::memory_order_release);
        if (r.status != tarvo::hid::ReadStatus::Ok)
            return {r.status, 0};
        // As every transport does: a report longer than the buffer is cut to it.
        const std::size_t n = std::min(r.bytes.size(), buffer.size());
        std::copy_n(r.bytes.begin(), n, buffer.begin());
        return {tarvo::hid::ReadStatus::Ok, n};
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<FuzzedDataProvider> m_input{std::in_place, nullptr, 0};
    std::deque<Report> m_queue;
    bool m_cancelled = false;
    std::atomic<bool> m_ready{false};  // a report queued or the read cancelled: Read's wait is over
    std::atomic<uint64_t> m_queued{0};   // reports ever queued
    std::atomic<uint64_t> m_taken{0};    // reports ever taken by the reader or dropped; written under the lock
    std::atomic<uint64_t> m_handled{0};  // of those, the ones the reader is done with
    static constexpr std::chrono::microseconds kReaderSpin{200};
    // The reader needs microseconds; a report that makes it pause, or a reader
    // that has stopped, leaves the command to wait as it always does.
    static constexpr std::chrono::microseconds kHandOffWait{2000};
    static constexpr std::chrono::microseconds kHandOffSpin{50};
    static constexpr int kMaxExtras = 6;
    int m_extras = 0;
    const std::size_t m_inputLength;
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

// One open device per pair of report lengths, each with its own feed.
struct Converter {
    Converter(uint16_t inputLength, uint16_t outputLength) : feed(inputLength)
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
    Feed feed;
    std::unique_ptr<CDevice> device;  // goes before the feed it reads
};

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

constexpr int kReopen = 10;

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
    case 9: device.BlinkLED(false); break;
    default:  // kReopen
        // Closed and opened again: the reader must start afresh.
        device.Close();
        if (device.Open() != S_OK)
            __builtin_trap();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Converter& converter = ConverterFor(data[0]);
    converter.feed.Begin(data + 1, size - 1);
    const int operations = 1 + converter.feed.Operation(3);
    for (int i = 0; i < operations; ++i) {
        // A close and reopen starts and ends the reader thread, costing a
        // hundred commands' time: one operation in 41.
        const int choice = converter.feed.Operation(40);
        Run(*converter.device, choice == 40 ? kReopen : choice % kReopen);
    }
    converter.feed.End();
    return 0;
}
