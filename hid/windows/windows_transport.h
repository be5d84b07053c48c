// SPDX-License-Identifier: GPL-3.0-or-later
// HID interfaces through the Windows device-setup services (SetupAPI) and the
// HID class support routines (HID.DLL); reports over file handles.
#pragma once

#include "hid/hid.h"

#include <cstddef>
#include <string>

namespace tarvo::hid {

class WindowsTransport : public Transport {
public:
    // Every HID interface present, in the order SetupAPI reports them; the
    // caller picks the ones it supports.
    std::vector<DeviceInfo> Enumerate() override;
    // `path` is a DevicePath in UTF-8, as Enumerate gives it.
    OpenResult Open(const std::string& path) override;
};

// The name of the kernel object that the program using the interface at
// `devicePath` holds: "Global\\TarvoNCtrl-" and the device's instance path as the
// interface path carries it ("HID#VID_1209&PID_A017#7&1A2B&0&0000"), in capitals,
// since Windows compares device paths without regard to case. In the Global
// namespace, so that a service and every user session see one another's.
std::wstring UseLockName(const std::wstring& devicePath);

// The serial number in a buffer HidD_GetSerialNumberString filled: the text up to
// the first zero, never more than `capacity` characters (a device may fill the
// buffer without a terminating zero).
std::wstring SerialFromBuffer(const wchar_t* buffer, std::size_t capacity);

}  // namespace tarvo::hid
