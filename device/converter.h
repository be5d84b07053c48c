// SPDX-License-Identifier: GPL-3.0-or-later
// What the converter's values mean to its user, for every front end alike.
#pragma once

#include "device/protocol.h"

#include <cstdint>

namespace tarvo::device {

// Shown while USB control is off; the converter then refuses reads and writes.
inline constexpr wchar_t kUsbCtrlDisabledText[] =
    L"USB control is disabled. To enable USB control, set rotary switch 1 (Input) to 9.";

// The position of rotary switch 1, from the byte IICRe reads (its high four bits mean nothing).
constexpr int UsbCtrlSwitchPosition(uint8_t value)
{
    return value & protocol::kUsbCtrlSwitchMask;
}

// USB control is on exactly at switch position 9.
constexpr bool UsbCtrlEnabled(uint8_t value)
{
    return UsbCtrlSwitchPosition(value) == protocol::kUsbCtrlEnabledPosition;
}

}  // namespace tarvo::device
