// The settings page of the Tarvo N3 A in Qt widgets: device selector, firmware
// line, the eleven option lists and the status line. What the page does is
// tarvo::ui::SettingsPage's; this class binds its window operations to widgets.
#pragma once

#include "device/device.h"
#include "device/device_manager.h"
#include "ui/page_window.h"
#include "ui/qt/dlg_tab_base.h"
#include "ui/settings_page.h"

#include <QComboBox>
#include <QLabel>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CDlgTabN3A : public CDlgTabBase, private tarvo::ui::PageWindow {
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

    void InitTab() override;
    void Read() override;
    void Apply() override;

    // Replaces the modal message box (tests capture the messages with this).
    void SetMessageBox(MessageBoxFunction function);
    // The default: a modal QMessageBox owned by `owner`.
    static void ShowMessageBox(QWidget* owner, const QString& text);

    const CDeviceManager& GetDeviceManager() const { return m_page.GetDeviceManager(); }
    std::shared_ptr<CDevice> GetCurrentDevice() const { return m_page.GetCurrentDevice(); }

protected:
    void DoDataExchange(tarvo::ui::DataExchange& dx) override;

private:
    // tarvo::ui::PageWindow
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::wstring& text) override;
    void AddListEntry(int id, const std::wstring& text) override;
    void SelectListEntry(int id, int index) override;
    int GetListSelection(int id) const override;
    void SetAccessibleName(int id, const std::wstring& name, int labelId) override;
    void ShowMessage(const std::wstring& text) override;
    void EnableApplyButton(bool enable) override;

    QWidget* Control(int id) const;
    QComboBox* List(int id) const;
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
    tarvo::ui::SettingsPage m_page;  // after the controls: it closes the converters first

    MessageBoxFunction m_messageBox;
};
