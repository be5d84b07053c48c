// The device's reader and commands fed input reports of any bytes and any
// length, some before each answer, with read errors and unplugs among them:
// nothing may crash, overrun, hang or deadlock.
//
// Each write takes from the input: a few reports of any length (unsolicited or
// garbage), then an answer that carries the request's response id so that the
// command wakes at once (its seqno, its length and its other bytes are the
// input's as well). A command whose answer never comes would cost its 300 ms
// time-out; the answer is left out only rarely.
#include "device/device.h"
#include "device/protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace {

namespace p = tarvo::protocol;

struct Report {
    tarvo::hid::ReadStatus status = tarvo::hid::ReadStatus::Ok;
    std::vector<uint8_t> bytes;
};

// The input and the reports made from it; shared by the writer and the reader thread.
class Feed {
public:
    Feed(const uint8_t* data, std::size_t size) : m_input(data, size) {}

    bool OnWrite(std::span<const uint8_t> request)
    {
        std::lock_guard lock(m_mutex);
        if (request.size() <= p::kOffSeqno)
            return false;
        const uint8_t flags = m_input.ConsumeIntegral<uint8_t>();
        if (flags == 0xFF)
            return false;  // the write fails
        // 0xFE: no answer at all (once per input; it costs the command its time-out).
        // A report of an id no command awaits costs the reader a 20 ms pause as
        // well: a few per input keep the fuzzer fast.
        const int extra = std::min(flags & 0x3, kMaxExtras - m_extras);
        m_extras += extra;
        for (int i = 0; i < extra; ++i) {
            Report r;
            const uint8_t kind = m_input.ConsumeIntegral<uint8_t>();
            // Read errors and unplugs cost the reader a 20 ms pause: a few per input.
            if (kind == 0xFE && m_pauses < 3) {
                r.status = tarvo::hid::ReadStatus::Error;
                ++m_pauses;
            } else if (kind == 0xFD && m_pauses < 3) {
                r.status = tarvo::hid::ReadStatus::Disconnected;
                ++m_pauses;
            } else {
                r.bytes = m_input.ConsumeBytes<uint8_t>(m_input.ConsumeIntegralInRange<std::size_t>(0, 300));
            }
            m_queue.push_back(std::move(r));
        }
        if (flags != 0xFE || m_silent >= 1) {
            Report answer;
            const std::size_t length = (flags & 0x40) ? m_input.ConsumeIntegralInRange<std::size_t>(p::kOffSeqno + 1, 300)
                                                      : m_inputLength;
            answer.bytes = m_input.ConsumeBytes<uint8_t>(length);
            answer.bytes.resize(length);
            answer.bytes[p::kOffCommand] = request[p::kOffCommand];
            if (flags & 0x20)
                answer.bytes[p::kOffSeqno] = request[p::kOffSeqno];
            m_queue.push_back(std::move(answer));
        } else {
            ++m_silent;  // this command times out
        }
        m_changed.notify_all();
        return true;
    }

    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_cancelled || !m_queue.empty(); });
        if (m_cancelled)
            return {tarvo::hid::ReadStatus::Cancelled, 0};
        Report r = std::move(m_queue.front());
        m_queue.pop_front();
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
        m_changed.notify_all();
    }

    void Reopen()
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = false;
        m_queue.clear();
    }

    void SetInputLength(std::size_t length) { m_inputLength = length; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    FuzzedDataProvider m_input;
    std::deque<Report> m_queue;
    bool m_cancelled = false;
    static constexpr int kMaxExtras = 6;
    int m_extras = 0;
    int m_pauses = 0;
    int m_silent = 0;
    std::size_t m_inputLength = 65;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Feed feed(data + 1, size - 1);
    tarvo::hid::DeviceInfo info;
    info.path = "fuzz";
    info.vendorId = tarvo::device::VendorId;
    info.productId = tarvo::device::kProductId;
    info.inputReportLength = kInputLengths[data[0] % std::size(kInputLengths)];
    info.outputReportLength = (data[0] & 0x80) ? 15 : 65;
    feed.SetInputLength(info.inputReportLength);

    auto device = std::make_shared<CDevice>(std::make_shared<FeedTransport>(feed), info);
    if (device->Open() != S_OK)
        __builtin_trap();  // the lengths above are all long enough
    bool enabled = false;
    uint32_t word = 0, first = 0, second = 0, version = 0;
    uint8_t byte = 0;
    device->GetUsbCtrlMode(enabled);
    device->ReadSettings(word);
    device->WriteSettings(word ^ 0x5A5A5A5A);
    device->IICR(p::kSettingsDevice, p::kFirmwareRegister, version);
    device->VER(version);
    device->GPIOR(first, second);
    device->SPIR(byte);
    device->Close();
    // Open and close again on the same device: the reader must start afresh.
    if (device->Open() == S_OK) {
        device->IICRe(byte);
        device->Close();
    }
    return 0;
}
