// SPDX-License-Identifier: GPL-3.0-or-later
// The events the device link waits on, over the standard library.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo::device {

// A manual-reset event: once set it stays set, waking every waiter, until reset.
class ManualResetEvent {
public:
    void Set()
    {
        {
            std::lock_guard lock(m_mutex);
            m_signalled = true;
            m_set.store(true, std::memory_order_release);
        }
        m_cv.notify_all();
    }

    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
        m_set.store(false, std::memory_order_relaxed);
    }

    // Returns true when signalled, false when the time ran out first.
    bool Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_signalled; });
    }

    // As Wait(timeout), but the first `spin` of it is spent watching the flag
    // awake: an answer that comes that soon is taken without the cost of being
    // put to sleep and woken again.
    bool Wait(std::chrono::milliseconds timeout, std::chrono::microseconds spin)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto spinEnd = start + std::min<std::chrono::steady_clock::duration>(spin, timeout);
        while (!m_set.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() >= spinEnd) {
                std::unique_lock lock(m_mutex);
                return m_cv.wait_until(lock, start + timeout, [this] { return m_signalled; });
            }
            // The reader and the converter may need this processor.
            std::this_thread::yield();
        }
        return true;
    }

    void Wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_signalled; });
    }

    bool IsSet() const
    {
        std::lock_guard lock(m_mutex);
        return m_signalled;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false;
    std::atomic<bool> m_set{false};  // m_signalled, for Wait's spin
};

}  // namespace tarvo::device
