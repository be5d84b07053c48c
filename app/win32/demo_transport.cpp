// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/win32/demo_transport.h"

#include "device/device.h"
#include "sim/loopback_transport.h"

namespace tarvo::app {

std::shared_ptr<tarvo::hid::Transport> MakeDemoTransport()
{
    auto transport = std::make_shared<tarvo::sim::LoopbackTransport>();
    tarvo::hid::DeviceInfo info;
    info.path = "demo:1";
    info.vendorId = tarvo::device::VendorId;
    info.productId = tarvo::device::kProductId;
    info.serial = L"DEMO0001";
    // 64-byte reports plus the report-ID byte, as the converter has them.
    info.inputReportLength = 65;
    info.outputReportLength = 65;
    transport->Add(info);
    return transport;
}

}  // namespace tarvo::app
