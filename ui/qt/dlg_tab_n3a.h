// SPDX-License-Identifier: GPL-3.0-or-later
// The settings page of the Tarvo N3 A in Qt widgets: device selector, firmware
// line, the eleven option lists and the status line. What the page does is
// tarvo::ui::SettingsPage's; this class binds its window operations to widgets.
#pragma once

#include "device/device.h"
#include "device/device_manager.h"
#include "ui/page_host.h"
#include "ui/qt/dlg_tab_base.h"

#include <QComboBox>
#include <QLabel>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CDlgTabN3A : public tarvo::ui::PageHost<CDlgTabBase> {
    Q_OBJECT

public:
    // Shows a message to the user: owner, text. The page's message boxes have an
    // empty caption, no icon and the OK button alone.
    using MessageBoxFunction = std::function<void(QWidget* owner, const QString& text)>;

    // Looks for converters through the platform's transports.
    CDlgTabN3A();
    // Looks for converters through the given transports only.
    explicit CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);
    ~CDlgTabN3A() override;  // closes every listed converter, in list order

    // Replaces the modal message box (tests capture the messages with this).
    void SetMessageBox(MessageBoxFunction function);
    // The default: a modal QMessageBox owned by `owner`.
    static void ShowMessageBox(QWidget* owner, const QString& text);

protected:
    void DoDataExchange(tarvo::ui::DataExchange& dx) override;

private:
    class Window;  // the window operations on these widgets

    QWidget* Control(int id) const;
    QWidget* FindApplyButton() const;
    void SetStatusColour();

    QComboBox m_comboDevice;
    QLabel m_staticFirmware;
    QLabel m_staticStatus;
    QLabel m_staticSetupLevel;
    QComboBox m_comboSetupLevel;
    QLabel m_staticRefMode;
    QComboBox m_comboRefMode;
    QLabel m_staticLastFrameMode;
    QComboBox m_comboLastFrameMode;
    QLabel m_staticViewMode;
    QComboBox m_comboViewMode;
    QLabel m_staticNoiseReduction;
    QComboBox m_comboNoiseReduction;
    QLabel m_staticFrameSync;
    QComboBox m_comboFrameSync;
    QLabel m_staticAudioHeadroom;
    QComboBox m_comboAudioHeadroom;
    QLabel m_staticAudioInputLevel;
    QComboBox m_comboAudioInputLevel;
    QLabel m_staticAudioInputSource;
    QComboBox m_comboAudioInputSource;
    QLabel m_staticVideoInputSource;
    QComboBox m_comboVideoInputSource;
    QLabel m_staticVideoOutputFormat;
    QComboBox m_comboVideoOutputFormat;

    MessageBoxFunction m_messageBox;
};
