// SPDX-License-Identifier: GPL-3.0-or-later
// Converters inside the calling process: each written report goes to the
// firmware model and its answer waits for the next Read. No socket and no
// driver, so it runs wherever the tool builds, Windows included: the device
// tests use it, and so does the Windows dialog's --demo.
#pragma once

#include "hid/hid.h"
#include "sim/virtual_converter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::sim {

class LoopbackTransport : public hid::Transport {
public:
    LoopbackTransport();
    ~LoopbackTransport() override;

    // Adds an interface and returns its path: `info.path`, or a name of its own when empty.
    std::string Add(hid::DeviceInfo info, sim::State state = {});

    std::vector<hid::DeviceInfo> Enumerate() override;
    hid::OpenResult Open(const std::string& path) override;

    sim::State GetState(const std::string& path) const;
    void Update(const std::string& path, const std::function<void(sim::State&)>& change);
    // Requests received so far, as written (byte 0 the report ID).
    std::vector<std::vector<uint8_t>> Requests(const std::string& path) const;
    // While silent, requests are recorded and never answered.
    void SetSilent(const std::string& path, bool silent);
    // The interface goes away: writes fail, a blocked read returns Disconnected,
    // and opening fails.
    void Unplug(const std::string& path);
    // How many connections to `path` are open now.
    int OpenConnections(const std::string& path) const;

    struct Converter;

private:
    std::shared_ptr<Converter> Find(const std::string& path) const;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tarvo::sim
