// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/loopback_transport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace tarvo::sim {

// Answers written requests in memory through the firmware model, with no thread of its own. Write
// runs the model under the converter's mutex and queues the answer on the connection that wrote;
// Read on that connection blocks until an answer, a cancel or an unplug. State, request log and
// flags are shared by the connections to one converter, while answers and cancellation stay per
// connection. The transport's own mutex guards the list of converters; where both are held, it is
// taken first.
struct LoopbackTransport::Converter {
    mutable std::mutex mutex;
    std::condition_variable answered;  // an answer was queued, or the interface went away
    hid::DeviceInfo info;
    sim::State state;
    std::vector<std::vector<uint8_t>> requests;
    bool silent = false;
    bool unplugged = false;
    int connections = 0;
};

namespace {

// Shares ownership of the converter, so a connection stays usable after the transport is
// destroyed.
class LoopbackConnection : public hid::Connection {
public:
    explicit LoopbackConnection(std::shared_ptr<LoopbackTransport::Converter> converter)
        : m_converter(std::move(converter))
    {
        std::lock_guard lock(m_converter->mutex);
        ++m_converter->connections;
    }

    ~LoopbackConnection() override
    {
        std::lock_guard lock(m_converter->mutex);
        --m_converter->connections;
    }

    bool Write(std::span<const uint8_t> report) override
    {
        std::lock_guard lock(m_converter->mutex);
        if (m_converter->unplugged || m_cancelled)
            return false;
        std::vector<uint8_t> request(report.begin(), report.end());
        // Recorded before the silent check, so a silenced request still shows in Requests; the
        // model is not run for it, so the state stays as it was.
        m_converter->requests.push_back(request);
        if (m_converter->silent)
            return true;
        std::vector<uint8_t> answer = sim::Answer(m_converter->state, request, m_converter->info.inputReportLength);
        if (!answer.empty()) {
            m_answers.push_back(std::move(answer));
            // Connections to one converter share this condition variable: waking a single waiter
            // could pick another connection's reader, which would sleep again and leave this
            // answer unread.
            m_converter->answered.notify_all();
        }
        return true;
    }

    hid::ReadResult Read(std::span<uint8_t> buffer) override
    {
        std::unique_lock lock(m_converter->mutex);
        m_converter->answered.wait(lock, [&] { return m_cancelled || m_converter->unplugged || !m_answers.empty(); });
        // Cancellation wins over queued answers and is not reset, so later reads on this
        // connection return Cancelled too.
        if (m_cancelled)
            return {hid::ReadStatus::Cancelled, 0};
        // Answers queued before an unplug are still delivered; Disconnected comes once the queue
        // is empty.
        if (m_answers.empty())
            return {hid::ReadStatus::Disconnected, 0};
        const std::vector<uint8_t> answer = std::move(m_answers.front());
        m_answers.pop_front();
        // One read consumes one answer: a 65-byte answer read into 10 bytes returns 10 and drops
        // the other 55.
        const std::size_t length = std::min(answer.size(), buffer.size());
        std::copy_n(answer.begin(), length, buffer.begin());
        return {hid::ReadStatus::Ok, length};
    }

    void Cancel() override
    {
        std::lock_guard lock(m_converter->mutex);
        m_cancelled = true;
        m_converter->answered.notify_all();
    }

private:
    std::shared_ptr<LoopbackTransport::Converter> m_converter;
    // Guarded by the converter's mutex.
    std::deque<std::vector<uint8_t>> m_answers;
    bool m_cancelled = false;
};

}  // namespace

struct LoopbackTransport::Impl {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Converter>> converters;
};

LoopbackTransport::LoopbackTransport() : m_impl(std::make_unique<Impl>()) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
LoopbackTransport::~LoopbackTransport() = default;

std::string LoopbackTransport::Add(hid::DeviceInfo info, sim::State state)
{
    std::lock_guard lock(m_impl->mutex);
    auto converter = std::make_shared<Converter>();
    if (info.path.empty())
        info.path = "loopback:" + std::to_string(m_impl->converters.size());
    for (const auto& other : m_impl->converters)
        if (other->info.path == info.path)
            throw std::invalid_argument("loopback interface " + info.path + " added twice");
    converter->info = info;
    converter->state = state;
    m_impl->converters.push_back(converter);
    return info.path;
}

std::vector<hid::DeviceInfo> LoopbackTransport::Enumerate()
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<hid::DeviceInfo> present;
    for (const auto& converter : m_impl->converters) {
        std::lock_guard converterLock(converter->mutex);
        if (!converter->unplugged)
            present.push_back(converter->info);
    }
    return present;
}

hid::OpenResult LoopbackTransport::Open(const std::string& path)
{
    std::shared_ptr<Converter> converter;
    {
        std::lock_guard lock(m_impl->mutex);
        for (const auto& candidate : m_impl->converters)
            if (candidate->info.path == path)
                converter = candidate;
    }
    if (!converter)
        return {nullptr, "no loopback interface " + path};
    {
        // This lock must end before the connection is built, since its constructor takes the same
        // mutex. An unplug in between yields a connection whose writes fail and whose reads return
        // Disconnected.
        std::lock_guard lock(converter->mutex);
        if (converter->unplugged)
            return {nullptr, "loopback interface " + path + " was unplugged"};
    }
    return {std::make_unique<LoopbackConnection>(converter), {}};
}

// Throws for an unknown path, where Open returns an error. The list lock is released on return, so
// callers then lock only the converter.
std::shared_ptr<LoopbackTransport::Converter> LoopbackTransport::Find(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    for (const auto& converter : m_impl->converters)
        if (converter->info.path == path)
            return converter;
    throw std::invalid_argument("no loopback interface " + path);
}

sim::State LoopbackTransport::GetState(const std::string& path) const
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    return converter->state;
}

void LoopbackTransport::Update(const std::string& path, const std::function<void(sim::State&)>& change)
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    // Runs with the converter's mutex held, so the change is atomic to requests; calling GetState
    // on the same path from it would deadlock.
    change(converter->state);
}

std::vector<std::vector<uint8_t>> LoopbackTransport::Requests(const std::string& path) const
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    return converter->requests;
}

void LoopbackTransport::SetSilent(const std::string& path, bool silent)
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    converter->silent = silent;
}

void LoopbackTransport::Unplug(const std::string& path)
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    // Nothing clears this flag, but the entry remains, so state and requests can still be
    // inspected.
    converter->unplugged = true;
    converter->answered.notify_all();
}

int LoopbackTransport::OpenConnections(const std::string& path) const
{
    const auto converter = Find(path);
    std::lock_guard lock(converter->mutex);
    return converter->connections;
}

}  // namespace tarvo::sim
