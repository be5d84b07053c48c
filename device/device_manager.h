// SPDX-License-Identifier: GPL-3.0-or-later
// The converters of the supported model that are present, one entry per interface.
#pragma once

#include "device/device.h"
#include "hid/hid.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDeviceManager {
public:
    // Looks through the platform's transports: real converters, then virtual ones.
    CDeviceManager();
    explicit CDeviceManager(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);
    ~CDeviceManager();  // releases the entries from the last to the first

    // Rebuilds the list: every interface with VendorId and kProductId, in
    // transport order, then in the order each transport reports them.
    void Enumerate();
    int GetCount() const;
    // Throws std::out_of_range for an index not below GetCount() (-1 included).
    std::shared_ptr<CDevice> GetDevice(int index) const;

private:
    void Clear();

    uint16_t m_productId;
    std::vector<std::shared_ptr<tarvo::hid::Transport>> m_transports;
    std::vector<std::shared_ptr<CDevice>> m_devices;
};
