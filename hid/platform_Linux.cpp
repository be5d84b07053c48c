// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/hid.h"
#include "hid/linux/hidraw_transport.h"
#include "hid/virtual/virtual_transport.h"

namespace tarvo::hid {

std::vector<std::shared_ptr<Transport>> PlatformTransports()
{
    std::vector<std::shared_ptr<Transport>> transports;
    transports.push_back(std::make_shared<HidrawTransport>());
    transports.push_back(std::make_shared<VirtualTransport>(VirtualTransport::FromEnvironment()));
    return transports;
}

std::unique_ptr<ChangeWatch> PlatformChangeWatch()
{
    return HidrawTransport::Watch();
}

}  // namespace tarvo::hid
