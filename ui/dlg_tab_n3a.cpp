#include "ui/dlg_tab_n3a.h"

#include "device/protocol.h"
#include "device/converter.h"
#include "device/versions.h"
#include "res/dialogs.h"
#include "settings/settings.h"

#include <QMessageBox>
#include <QPalette>

#include <cstdint>
#include <utility>

using namespace tarvo::res;

namespace {

const QString kNoDevice = QStringLiteral("No Device");
const QString kSingleDevice = QStringLiteral("Tarvo N3 A");
const QString kNoFirmware = QStringLiteral("Firmware Version: 0.0.0");
const QString kUsbCtrlDisabled = QString::fromWCharArray(tarvo::device::kUsbCtrlDisabledText);
const QString kWriteSucceeded = QStringLiteral("Succeeded to write settings.");
const QString kWriteFailed = QStringLiteral("Failed to write settings.");

}  // namespace

CDlgTabN3A::CDlgTabN3A() : m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_deviceManager(std::move(transports)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::~CDlgTabN3A()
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

void CDlgTabN3A::DoDataExchange(tarvo::ui::DataExchange& dx)
{
    CDlgTabBase::DoDataExchange(dx);
    dx.Control(IDC_COMBO_DEVICE, m_comboDevice);
    dx.Control(IDC_STATIC_FIRMWARE, m_staticFirmware);
    dx.Control(IDC_STATIC_STATUS, m_staticStatus);
    dx.Control(IDC_STATIC_SETUP_LEVEL, m_staticSetupLevel);
    dx.Control(IDC_COMBO_SETUP_LEVEL, m_comboSetupLevel);
    dx.Control(IDC_STATIC_REF_MODE, m_staticRefMode);
    dx.Control(IDC_COMBO_REF_MODE, m_comboRefMode);
    dx.Control(IDC_STATIC_LAST_FRAME_MODE, m_staticLastFrameMode);
    dx.Control(IDC_COMBO_LAST_FRAME_MODE, m_comboLastFrameMode);
    dx.Control(IDC_STATIC_VIEW_MODE, m_staticViewMode);
    dx.Control(IDC_COMBO_VIEW_MODE, m_comboViewMode);
    dx.Control(IDC_STATIC_NOISE_REDUCTION, m_staticNoiseReduction);
    dx.Control(IDC_COMBO_NOISE_REDUCTION, m_comboNoiseReduction);
    dx.Control(IDC_STATIC_FRAME_SYNC, m_staticFrameSync);
    dx.Control(IDC_COMBO_FRAME_SYNC, m_comboFrameSync);
    dx.Control(IDC_STATIC_AUDIO_HEADROOM, m_staticAudioHeadroom);
    dx.Control(IDC_COMBO_AUDIO_HEADROOM, m_comboAudioHeadroom);
    dx.Control(IDC_STATIC_AUDIO_INPUT_LEVEL, m_staticAudioInputLevel);
    dx.Control(IDC_COMBO_AUDIO_INPUT_LEVEL, m_comboAudioInputLevel);
    dx.Control(IDC_STATIC_AUDIO_INPUT_SOURCE, m_staticAudioInputSource);
    dx.Control(IDC_COMBO_AUDIO_INPUT_SOURCE, m_comboAudioInputSource);
    dx.Control(IDC_STATIC_VIDEO_INPUT_SOURCE, m_staticVideoInputSource);
    dx.Control(IDC_COMBO_VIDEO_INPUT_SOURCE, m_comboVideoInputSource);
    dx.Control(IDC_STATIC_VIDEO_OUTPUT_FORMAT, m_staticVideoOutputFormat);
    dx.Control(IDC_COMBO_VIDEO_OUTPUT_FORMAT, m_comboVideoOutputFormat);

    SetStatusColour();
    // Only a change the user makes selects a device; filling and setting the
    // selector from code does not.
    connect(&m_comboDevice, &QComboBox::activated, this, &CDlgTabN3A::OnCbnSelchangeDevice);
}

void CDlgTabN3A::SetStatusColour()
{
    // The status line alone is drawn red, whatever its enabled state.
    QPalette palette = m_staticStatus.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, QColor(255, 0, 0));
    m_staticStatus.setPalette(palette);
}

std::array<CDlgTabN3A::Pair, 11> CDlgTabN3A::Pairs()
{
    return {{
        {&m_staticSetupLevel, &m_comboSetupLevel},
        {&m_staticRefMode, &m_comboRefMode},
        {&m_staticLastFrameMode, &m_comboLastFrameMode},
        {&m_staticViewMode, &m_comboViewMode},
        {&m_staticNoiseReduction, &m_comboNoiseReduction},
        {&m_staticFrameSync, &m_comboFrameSync},
        {&m_staticAudioHeadroom, &m_comboAudioHeadroom},
        {&m_staticAudioInputLevel, &m_comboAudioInputLevel},
        {&m_staticAudioInputSource, &m_comboAudioInputSource},
        {&m_staticVideoInputSource, &m_comboVideoInputSource},
        {&m_staticVideoOutputFormat, &m_comboVideoOutputFormat},
    }};
}

void CDlgTabN3A::InitTab()
{
    const auto pairs = Pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const tarvo::settings::Setting& setting = tarvo::settings::kSettings[i];
        for (const SettingItem& item : setting.rows())
            pairs[i].combo->addItem(QString::fromWCharArray(item.text));
        // Rows are added without a selection; Read or DisableControls selects one.
        pairs[i].combo->setCurrentIndex(-1);
    }

    m_deviceManager.Enumerate();
    const int count = m_deviceManager.GetCount();
    if (count == 0) {
        m_comboDevice.addItem(kNoDevice);
        m_comboDevice.setCurrentIndex(0);
        m_comboDevice.setEnabled(false);
        SelectDevice(nullptr);
        return;
    }
    if (count == 1) {
        m_comboDevice.addItem(kSingleDevice);
        m_comboDevice.setCurrentIndex(0);
        m_comboDevice.setEnabled(false);
    } else {
        for (int i = 1; i <= count; ++i)
            m_comboDevice.addItem(QStringLiteral("Tarvo N3 A (%1)").arg(i));
        m_comboDevice.setCurrentIndex(0);
        m_comboDevice.setEnabled(true);
    }
    SelectDevice(m_deviceManager.GetDevice(0));
}

void CDlgTabN3A::SelectDevice(std::shared_ptr<CDevice> device)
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
    m_staticFirmware.setText(kNoFirmware);
    m_staticFirmware.setEnabled(false);
    DisableControls();
}

void CDlgTabN3A::DisableControls()
{
    for (const Pair& pair : Pairs()) {
        pair.label->setEnabled(false);
        pair.combo->setCurrentIndex(0);
        pair.combo->setEnabled(false);
    }
}

void CDlgTabN3A::UpdateFirmwareVersion()
{
    if (!m_currentDevice)
        return;
    // Each stays 0, and reads 0.0.0, when its command fails.
    uint32_t firmware = 0;
    m_currentDevice->ReadFirmwareVersion(firmware);
    uint32_t version = 0;
    m_currentDevice->VER(version);
    m_staticFirmware.setText(QString::fromStdWString(tarvo::device::FirmwareLine(firmware, version)));
}

void CDlgTabN3A::OnCbnSelchangeDevice()
{
    const int index = m_comboDevice.currentIndex();
    // "No Device" stands for no converter; it has nothing to open.
    if (index < 0 || index >= m_deviceManager.GetCount())
        return;
    SelectDevice(m_deviceManager.GetDevice(index));
}

QWidget* CDlgTabN3A::FindApplyButton() const
{
    // The page lives in the main dialog's frame control; the button is the dialog's.
    QWidget* frame = parentWidget();
    QWidget* dialog = frame ? frame->parentWidget() : nullptr;
    if (!dialog)
        return nullptr;
    return dialog->findChild<QWidget*>(tarvo::ui::ControlName(IDC_BUTTON_APPLY), Qt::FindDirectChildrenOnly);
}

void CDlgTabN3A::Read()
{
    if (!m_currentDevice)
        return;
    bool enabled = false;
    m_currentDevice->GetUsbCtrlMode(enabled);
    uint32_t word = 0;
    m_currentDevice->ReadSettings(word);

    if (QWidget* apply = FindApplyButton())
        apply->setEnabled(enabled);
    m_staticStatus.setText(enabled ? QString() : kUsbCtrlDisabled);

    const auto pairs = Pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const tarvo::settings::Setting& setting = tarvo::settings::kSettings[i];
        pairs[i].label->setEnabled(enabled);
        pairs[i].combo->setEnabled(enabled);
        pairs[i].combo->setCurrentIndex(FindSettingItem(setting.items, setting.count, word));
    }
}

void CDlgTabN3A::Apply()
{
    if (!m_currentDevice)
        return;
    bool enabled = false;
    m_currentDevice->GetUsbCtrlMode(enabled);
    if (!enabled) {
        m_messageBox(this, kUsbCtrlDisabled);
        return;
    }
    // Composed from the lists alone; the word last read is not used.
    uint32_t word = 0;
    const auto pairs = Pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const tarvo::settings::Setting& setting = tarvo::settings::kSettings[i];
        word = MergeSettingItem(word, setting.items, setting.count, pairs[i].combo->currentIndex());
    }
    const bool written = m_currentDevice->WriteSettings(word);
    m_messageBox(this, written ? kWriteSucceeded : kWriteFailed);
}

void CDlgTabN3A::SetMessageBox(MessageBoxFunction function)
{
    m_messageBox = function ? std::move(function) : MessageBoxFunction(&CDlgTabN3A::ShowMessageBox);
}

void CDlgTabN3A::ShowMessageBox(QWidget* owner, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
    box.exec();
}
