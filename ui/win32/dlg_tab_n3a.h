// SPDX-License-Identifier: GPL-3.0-or-later
// The settings page of the Tarvo N3 A as a Win32 child dialog (template 134).
// What the page does is tarvo::ui::SettingsPage's; this class binds its window
// operations to the dialog's controls.
#pragma once

#include "device/device.h"
#include "device/device_manager.h"
#include "ui/page_host.h"
#include "ui/win32/dlg_tab_base.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDlgTabN3A : public tarvo::ui::PageHost<CDlgTabBase> {
public:
    // Shows a message to the user: owner, text. The page's message boxes have an
    // empty caption, no icon and the OK button alone.
    using MessageBoxFunction = std::function<void(HWND owner, const std::wstring& text)>;

    // Looks for converters through the platform's transports.
    CDlgTabN3A();
    // Looks for converters through the given transports only.
    explicit CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);
    ~CDlgTabN3A() override;  // closes every listed converter, in list order

    // Replaces the modal message box (tests capture the messages with this).
    void SetMessageBox(MessageBoxFunction function);
    // The default: MessageBoxW owned by `owner`, empty caption, MB_OK.
    static void ShowMessageBox(HWND owner, const std::wstring& text);

    // The name set for a screen reader, empty when none was set.
    std::wstring GetAccessibleName(int id) const;

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

private:
    class Window;  // the window operations on this dialog's controls

    HWND Control(int id) const;

    MessageBoxFunction m_messageBox;
    std::map<int, std::wstring> m_accessibleNames;
};
