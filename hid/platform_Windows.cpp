// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/hid.h"
#include "hid/windows/windows_transport.h"

#include <thread>

namespace tarvo::hid {

// Virtual converters speak Unix sockets, so Windows has real devices only.
std::vector<std::shared_ptr<Transport>> PlatformTransports()
{
    std::vector<std::shared_ptr<Transport>> transports;
    transports.push_back(std::make_shared<WindowsTransport>());
    return transports;
}

namespace {

// Windows announces device changes only to windows; the watcher polls instead.
class SleepingChangeWatch : public ChangeWatch {
public:
    bool Wait(std::chrono::milliseconds timeout) override
    {
        std::this_thread::sleep_for(timeout);
        return false;
    }
};

}  // namespace

std::unique_ptr<ChangeWatch> PlatformChangeWatch()
{
    return std::make_unique<SleepingChangeWatch>();
}

}  // namespace tarvo::hid
