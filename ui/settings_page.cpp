// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/settings_page.h"

#include "device/converter.h"
#include "device/versions.h"
#include "ui/res/dialogs.h"
#include "settings/settings.h"
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <cwchar>
#include <iterator>
#include <utility>

namespace tarvo::ui {

using namespace tarvo::res;

const SettingControls kSettingControls[11] = {
    {IDC_STATIC_SETUP_LEVEL, IDC_COMBO_SETUP_LEVEL},
    {IDC_STATIC_REF_MODE, IDC_COMBO_REF_MODE},
    {IDC_STATIC_LAST_FRAME_MODE, IDC_COMBO_LAST_FRAME_MODE},
    {IDC_STATIC_VIEW_MODE, IDC_COMBO_VIEW_MODE},
    {IDC_STATIC_NOISE_REDUCTION, IDC_COMBO_NOISE_REDUCTION},
    {IDC_STATIC_FRAME_SYNC, IDC_COMBO_FRAME_SYNC},
    {IDC_STATIC_AUDIO_HEADROOM, IDC_COMBO_AUDIO_HEADROOM},
    {IDC_STATIC_AUDIO_INPUT_LEVEL, IDC_COMBO_AUDIO_INPUT_LEVEL},
    {IDC_STATIC_AUDIO_INPUT_SOURCE, IDC_COMBO_AUDIO_INPUT_SOURCE},
    {IDC_STATIC_VIDEO_INPUT_SOURCE, IDC_COMBO_VIDEO_INPUT_SOURCE},
    {IDC_STATIC_VIDEO_OUTPUT_FORMAT, IDC_COMBO_VIDEO_OUTPUT_FORMAT},
};
static_assert(std::size(kSettingControls) == tarvo::settings::kSettingCount);

SettingsPage::SettingsPage(PageWindow& window) : m_window(window)
{
}

SettingsPage::SettingsPage(PageWindow& window, std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_window(window), m_deviceManager(std::move(transports))
{
}

SettingsPage::~SettingsPage()
{
    // Every listed converter, open or not, so none is left blinking.
    const int count = m_deviceManager.GetCount();
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<CDevice> device = m_deviceManager.GetDevice(i);
        if (device)
            device->Close();
    }
    m_currentDevice.reset();
}

void SettingsPage::NameControls()
{
    m_window.SetAccessibleName(IDC_COMBO_DEVICE, kDeviceSelectorName, 0);
    for (std::size_t i = 0; i < std::size(kSettingControls); ++i)
        m_window.SetAccessibleName(kSettingControls[i].list, tarvo::settings::kSettings[i].label,
                                   kSettingControls[i].label);
}

void SettingsPage::InitTab()
{
    for (std::size_t i = 0; i < std::size(kSettingControls); ++i)
        for (const SettingItem& item : tarvo::settings::kSettings[i].rows())
            m_window.AddListEntry(kSettingControls[i].list, item.text);

    m_deviceManager.Enumerate();
    const int count = m_deviceManager.GetCount();
    if (count == 0) {
        m_window.AddListEntry(IDC_COMBO_DEVICE, kNoDevice);
        m_window.SelectListEntry(IDC_COMBO_DEVICE, 0);
        m_window.EnableControl(IDC_COMBO_DEVICE, false);
        SelectDevice(nullptr);
        return;
    }
    if (count == 1) {
        m_window.AddListEntry(IDC_COMBO_DEVICE, kSingleDevice);
    } else {
        for (int i = 1; i <= count; ++i) {
            wchar_t text[64];
            std::swprintf(text, std::size(text), kNumberedDevice, i);
            m_window.AddListEntry(IDC_COMBO_DEVICE, text);
        }
    }
    m_window.SelectListEntry(IDC_COMBO_DEVICE, 0);
    // With one converter there is nothing to choose.
    m_window.EnableControl(IDC_COMBO_DEVICE, count > 1);
    SelectDevice(m_deviceManager.GetDevice(0));
}

void SettingsPage::SelectDevice(std::shared_ptr<CDevice> device)
{
    // Close before open: never two converters open through the page.
    if (m_currentDevice) {
        m_currentDevice->Close();
        m_currentDevice.reset();
    }
    if (device && device->Open() >= 0) {
        m_currentDevice = std::move(device);
        UpdateFirmwareVersion();
        Read();
        return;
    }
    // The page itself shows only the firmware line and the status line; why
    // the converter could not be opened goes to whoever started the dialog.
    if (device) {
        const std::string cause = tarvo::device::CauseText(device->LastFailure());
        const std::string line = "TarvoNCtrl: cannot open " + tarvo::text::Printable(device->GetInfo().path) +
                                 (cause.empty() ? std::string() : ": " + tarvo::text::Printable(cause)) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    m_window.SetControlText(IDC_STATIC_FIRMWARE, kNoFirmware);
    m_window.EnableControl(IDC_STATIC_FIRMWARE, false);
    DisableControls();
}

void SettingsPage::DisableControls()
{
    for (const SettingControls& pair : kSettingControls) {
        m_window.EnableControl(pair.label, false);
        m_window.SelectListEntry(pair.list, 0);
        m_window.EnableControl(pair.list, false);
    }
}

void SettingsPage::UpdateFirmwareVersion()
{
    if (!m_currentDevice)
        return;
    // Each stays 0, and reads 0.0.0, when its command fails.
    uint32_t firmware = 0;
    m_currentDevice->ReadFirmwareVersion(firmware);
    uint32_t version = 0;
    m_currentDevice->VER(version);
    m_window.SetControlText(IDC_STATIC_FIRMWARE, tarvo::device::FirmwareLine(firmware, version));
}

void SettingsPage::OnCbnSelchangeDevice()
{
    const int index = m_window.GetListSelection(IDC_COMBO_DEVICE);
    // "No Device" stands for no converter; it has nothing to open.
    if (index < 0 || index >= m_deviceManager.GetCount())
        return;
    SelectDevice(m_deviceManager.GetDevice(index));
}

void SettingsPage::Read()
{
    if (!m_currentDevice)
        return;
    bool enabled = false;
    m_currentDevice->GetUsbCtrlMode(enabled);
    uint32_t word = 0;
    m_currentDevice->ReadSettings(word);

    m_window.EnableApplyButton(enabled);
    m_window.SetControlText(IDC_STATIC_STATUS, enabled ? L"" : kUsbCtrlDisabled);
    for (std::size_t i = 0; i < std::size(kSettingControls); ++i) {
        const tarvo::settings::Setting& setting = tarvo::settings::kSettings[i];
        m_window.EnableControl(kSettingControls[i].label, enabled);
        m_window.EnableControl(kSettingControls[i].list, enabled);
        m_window.SelectListEntry(kSettingControls[i].list, FindSettingItem(setting.items, setting.count, word));
    }
}

void SettingsPage::Apply()
{
    if (!m_currentDevice)
        return;
    bool enabled = false;
    m_currentDevice->GetUsbCtrlMode(enabled);
    if (!enabled) {
        m_window.ShowMessage(kUsbCtrlDisabled);
        return;
    }
    // Composed from the lists alone; the word last read is not used.
    uint32_t word = 0;
    for (std::size_t i = 0; i < std::size(kSettingControls); ++i) {
        const tarvo::settings::Setting& setting = tarvo::settings::kSettings[i];
        word = MergeSettingItem(word, setting.items, setting.count, m_window.GetListSelection(kSettingControls[i].list));
    }
    const bool written = m_currentDevice->WriteSettings(word);
    m_window.ShowMessage(written ? kWriteSucceeded : kWriteFailed);
}

}  // namespace tarvo::ui
