// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the tests that talk to virtual converters over real sockets.
#pragma once

#include "hid/diagnostics.h"
#include "hid/hid.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::testing {

// Captures the HID layer's diagnostic lines for the life of the object.
class CapturedDiagnostics {
public:
    CapturedDiagnostics()
    {
        m_previous = hid::SetDiagnosticSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~CapturedDiagnostics() { hid::SetDiagnosticSink(std::move(m_previous)); }
    std::vector<std::string> Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    hid::DiagnosticSink m_previous;
};

struct TimedRead {
    hid::ReadResult result;
    std::vector<uint8_t> bytes;
};

// Reads one report, giving up after `limit`: then the read is cancelled and the
// result is Cancelled. The connection is unusable for reads afterwards in that case.
inline TimedRead ReadWithin(hid::Connection& connection, std::chrono::milliseconds limit, std::size_t size = 128)
{
    TimedRead out;
    out.bytes.resize(size);
    auto pending = std::async(std::launch::async, [&] { return connection.Read(out.bytes); });
    if (pending.wait_for(limit) != std::future_status::ready)
        connection.Cancel();
    out.result = pending.get();
    out.bytes.resize(out.result.status == hid::ReadStatus::Ok ? out.result.length : 0);
    return out;
}

// A request frame of `length` bytes with the given leading bytes.
inline std::vector<uint8_t> Frame(std::initializer_list<uint8_t> head, std::size_t length = 65)
{
    std::vector<uint8_t> frame(length, 0);
    std::copy(head.begin(), head.end(), frame.begin());
    return frame;
}

}  // namespace tarvo::testing
