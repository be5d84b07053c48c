// SPDX-License-Identifier: GPL-3.0-or-later
// Virtual converters on real sockets in a private directory, for device tests.
#pragma once

#include "device/device.h"
#include "hid/virtual/virtual_transport.h"
#include "sim/virtual_converter.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::kernel {
class UhidConverter;
}

namespace tarvo::testing {

// A vendor-defined descriptor with one input and one output report of the given
// sizes (report-ID byte not counted) and no report IDs.
std::vector<uint8_t> VendorDescriptor(uint16_t inputBytes, uint16_t outputBytes);

// One virtual converter listening on a socket, and a CDevice for it. With
// TARVO_DEVICE_TESTS_ON_HIDRAW=1 (as root, on a kernel with uhid) the converter
// is plugged into the kernel through /dev/uhid and the device reaches it
// through its hidraw node instead of the socket.
struct Bench {
    explicit Bench(sim::Identity identity = {}, sim::State state = {});
    ~Bench();
    std::shared_ptr<CDevice> MakeDevice();
    // The requests the converter received, bytes only.
    std::vector<std::vector<uint8_t>> Requests() const;
    // Nobody serves the socket any more; on hidraw, the kernel's device is gone
    // too when this returns (its relay notices the stop on a thread of its own).
    void StopConverter();

    TempDir dir;
    sim::VirtualConverter converter;
    std::shared_ptr<hid::Transport> transport;
    hid::DeviceInfo info;
    std::unique_ptr<kernel::UhidConverter> uhid;  // unplugged before the converter stops
};

// `requests` with their seqnos counted from `first`: where an open starts
// counting is unpredictable, how it counts on from there is not.
std::vector<std::vector<uint8_t>> CountedFrom(uint8_t first, std::vector<std::vector<uint8_t>> requests);

// Whether the benches reach their converters through hidraw.
bool OnHidraw();

// The device log without timestamps.
std::vector<std::wstring> Messages(const CDevice& device);

}  // namespace tarvo::testing
