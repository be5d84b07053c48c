// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device_manager.h"

#include "hid/diagnostics.h"

#include <cstdio>
#include <stdexcept>

namespace {

std::string IdText(uint16_t vendor, uint16_t product)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

}  // namespace

CDeviceManager::CDeviceManager() : CDeviceManager(tarvo::hid::PlatformTransports()) {}

CDeviceManager::CDeviceManager(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_productId(tarvo::device::kProductId), m_transports(std::move(transports))
{
}

CDeviceManager::~CDeviceManager()
{
    Clear();
}

void CDeviceManager::Clear()
{
    while (!m_devices.empty())
        m_devices.pop_back();
}

void CDeviceManager::Enumerate()
{
    Clear();
    for (const auto& transport : m_transports) {
        if (!transport)
            continue;
        for (const tarvo::hid::DeviceInfo& info : transport->Enumerate()) {
            if (info.vendorId != tarvo::device::VendorId || info.productId != m_productId) {
                if (transport->ListsWhatTheUserNamed())
                    tarvo::hid::Diagnose("virtual converter " + info.path + ": left out: it says it is " +
                                         IdText(info.vendorId, info.productId) + ", not a Tarvo N3 A (" +
                                         IdText(tarvo::device::VendorId, m_productId) + ")");
                continue;
            }
            m_devices.push_back(std::make_shared<CDevice>(transport, info));
        }
    }
}

int CDeviceManager::GetCount() const
{
    return static_cast<int>(m_devices.size());
}

std::shared_ptr<CDevice> CDeviceManager::GetDevice(int index) const
{
    if (static_cast<unsigned>(index) >= m_devices.size())
        throw std::out_of_range("CDeviceManager::GetDevice: index out of range");
    return m_devices[static_cast<std::size_t>(index)];
}
