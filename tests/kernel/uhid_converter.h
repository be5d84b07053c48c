// SPDX-License-Identifier: GPL-3.0-or-later
// A virtual converter offered to the kernel as a HID device on /dev/uhid: the
// kernel's HID core, hidraw and whatever reads hidraw (Wine's bus driver) then
// meet the firmware model exactly as they would meet a converter on USB.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tarvo::kernel {

class UhidConverter {
public:
    // Reads the info packet of the virtual converter connected on `socketFd`
    // (taken whatever the outcome), creates a uhid device with its identity and
    // descriptor and relays reports both ways on a thread of its own. `phys`
    // tells this device's nodes from any other's. Null, with `error`, on failure.
    static std::unique_ptr<UhidConverter> Plug(int socketFd, const std::string& phys, std::string* error);

    // Unplugs: the uhid device is destroyed, the connection closed.
    ~UhidConverter();
    UhidConverter(const UhidConverter&) = delete;
    UhidConverter& operator=(const UhidConverter&) = delete;

    // The hidraw node the kernel made for the device, waiting at most `timeout`
    // for it to appear; empty when it did not.
    std::string WaitForNode(std::chrono::milliseconds timeout) const;

    // Readable once the converter closed its connection (an unplug fault, or its
    // server ended): the uhid device has been destroyed by then.
    int GoneFd() const;
    const std::string& Serial() const;

private:
    struct Impl;
    explicit UhidConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// A connected SOCK_SEQPACKET socket to a virtual converter's path; -1 with `error` set.
int ConnectVirtualConverter(const std::string& path, std::string* error);

}  // namespace tarvo::kernel
