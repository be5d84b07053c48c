// SPDX-License-Identifier: GPL-3.0-or-later
// What the settings page of the Tarvo N3 A does: fills the lists, lists the
// converters and opens the chosen one, shows its versions, reads and applies
// the settings word, and closes every converter at the end. It knows the page
// only through PageWindow, so the Qt and the Win32 page share it.
#pragma once

#include "device/converter.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "ui/page_window.h"

#include <memory>
#include <string>
#include <vector>

namespace tarvo::ui {

// The texts the page shows.
inline constexpr const wchar_t* kNoDevice = L"No Device";
inline constexpr const wchar_t* kSingleDevice = L"Tarvo N3 A";
inline constexpr const wchar_t* kNumberedDevice = L"Tarvo N3 A (%d)";
inline constexpr const wchar_t* kNoFirmware = L"Firmware Version: 0.0.0";
inline constexpr const wchar_t* kUsbCtrlDisabled = tarvo::device::kUsbCtrlDisabledText;
inline constexpr const wchar_t* kWriteSucceeded = L"Succeeded to write settings.";
inline constexpr const wchar_t* kWriteFailed = L"Failed to write settings.";
// What a screen reader calls the device selector (it has no label of its own).
inline constexpr const wchar_t* kDeviceSelectorName = L"Device";

struct SettingControls {
    int label;
    int list;
};

// The eleven label and list controls in pair order, which is the order of the
// option tables (settings::kSettings).
extern const SettingControls kSettingControls[11];

class SettingsPage {
public:
    // Looks for converters through the platform's transports.
    explicit SettingsPage(PageWindow& window);
    // Looks for converters through the given transports only.
    SettingsPage(PageWindow& window, std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);
    // Closes every listed converter, open or not, in list order. Touches no window.
    ~SettingsPage();
    SettingsPage(const SettingsPage&) = delete;
    SettingsPage& operator=(const SettingsPage&) = delete;

    // Names each list after its label and the device selector "Device", for
    // screen readers. Once, when the page's controls exist.
    void NameControls();
    // Fills the lists, lists the converters and selects the first one.
    void InitTab();
    // Moves the word between the open converter and the lists; nothing without one.
    void Read();
    void Apply();
    // The user chose another entry of the device selector.
    void OnCbnSelchangeDevice();

    const CDeviceManager& GetDeviceManager() const { return m_deviceManager; }
    std::shared_ptr<CDevice> GetCurrentDevice() const { return m_currentDevice; }

private:
    void SelectDevice(std::shared_ptr<CDevice> device);
    void DisableControls();
    void UpdateFirmwareVersion();

    PageWindow& m_window;
    CDeviceManager m_deviceManager;
    std::shared_ptr<CDevice> m_currentDevice;
};

}  // namespace tarvo::ui
