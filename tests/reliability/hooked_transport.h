// SPDX-License-Identifier: GPL-3.0-or-later
// A transport around another that lets a test act just before each report is
// written (inject a fault, kill the converter's process) and records what the
// writes returned. Writes come from the caller's thread only.
#pragma once

#include "hid/hid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::reliability {

struct WriteRecord {
    uint8_t command = 0;  // byte 1 of the report
    bool ok = false;      // what the inner connection's Write returned
};

struct WriteHook {
    // Called before every write with its index (0 for the first) while armed.
    std::function<void(int index)> before;
    bool armed = false;
    int index = 0;
    std::vector<WriteRecord> writes;  // the armed writes

    void Arm(std::function<void(int)> action)
    {
        before = std::move(action);
        armed = true;
        index = 0;
        writes.clear();
    }
    void Disarm() { armed = false; }
};

class HookedConnection : public hid::Connection {
public:
    HookedConnection(std::unique_ptr<hid::Connection> inner, std::shared_ptr<WriteHook> hook)
        : m_inner(std::move(inner)), m_hook(std::move(hook))
    {
    }
    bool Write(std::span<const uint8_t> report) override
    {
        if (!m_hook->armed)
            return m_inner->Write(report);
        if (m_hook->before)
            m_hook->before(m_hook->index);
        ++m_hook->index;
        const bool ok = m_inner->Write(report);
        m_hook->writes.push_back({report.size() > 1 ? report[1] : uint8_t{0}, ok});
        return ok;
    }
    hid::ReadResult Read(std::span<uint8_t> buffer) override { return m_inner->Read(buffer); }
    void Cancel() override { m_inner->Cancel(); }

private:
    std::unique_ptr<hid::Connection> m_inner;
    std::shared_ptr<WriteHook> m_hook;
};

class HookedTransport : public hid::Transport {
public:
    HookedTransport(std::shared_ptr<hid::Transport> inner, std::shared_ptr<WriteHook> hook)
        : m_inner(std::move(inner)), m_hook(std::move(hook))
    {
    }
    std::vector<hid::DeviceInfo> Enumerate() override { return m_inner->Enumerate(); }
    hid::OpenResult Open(const std::string& path) override
    {
        hid::OpenResult result = m_inner->Open(path);
        if (result.connection)
            result.connection = std::make_unique<HookedConnection>(std::move(result.connection), m_hook);
        return result;
    }

private:
    std::shared_ptr<hid::Transport> m_inner;
    std::shared_ptr<WriteHook> m_hook;
};

}  // namespace tarvo::reliability
