// SPDX-License-Identifier: GPL-3.0-or-later
// HID interfaces through the kernel's hidraw nodes: enumeration from sysfs via
// libudev, report traffic on /dev/hidrawN.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hid/hid.h"

namespace tarvo::hid {

class HidrawTransport : public Transport {
public:
    // Every hidraw node, in the order udev enumerates them (sorted by sysfs path,
    // so interfaces of one device stay together).
    std::vector<DeviceInfo> Enumerate() override;
    // Takes a hidraw node (/dev/hidrawN); its report lengths come from sysfs.
    OpenResult Open(const std::string& path) override;
    // udev's announcements of hidraw nodes coming and going.
    static std::unique_ptr<ChangeWatch> Watch();
};

namespace hidraw {

struct HidId {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The HID_ID uevent value, "bus:vendor:product" in hex ("0003:00001209:0000A017").
// Nullopt when it is not three hex fields or an id does not fit 16 bits.
std::optional<HidId> ParseHidId(std::string_view value);

// The HID_UNIQ uevent value as a serial number: UTF-8 to wide, at most
// kMaxSerialChars characters.
std::wstring SerialFromUniq(std::string_view uniq);

}  // namespace hidraw

}  // namespace tarvo::hid
