#include "hid/hid.h"
#include "hid/windows/windows_transport.h"

namespace tarvo::hid {

// Virtual converters speak Unix sockets, so Windows has real devices only.
std::vector<std::shared_ptr<Transport>> PlatformTransports()
{
    std::vector<std::shared_ptr<Transport>> transports;
    transports.push_back(std::make_shared<WindowsTransport>());
    return transports;
}

}  // namespace tarvo::hid
