// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog (template 102) on plain Win32: the settings page in frame
// 1063, and the Read, Apply and Exit buttons.
#pragma once

#include "ui/shell.h"
#include "ui/win32/dlg_tab_n3a.h"

#include <windows.h>

#include <memory>
#include <vector>

class CTarvoNCtrlDlg {
public:
    CTarvoNCtrlDlg();
    // The page looks for converters through the given transports only.
    explicit CTarvoNCtrlDlg(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);
    ~CTarvoNCtrlDlg();
    CTarvoNCtrlDlg(const CTarvoNCtrlDlg&) = delete;
    CTarvoNCtrlDlg& operator=(const CTarvoNCtrlDlg&) = delete;

    // Runs the dialog modally: the window is created, its page set up (the first
    // converter opened and read), then shown. Returns IDOK or IDCANCEL as the
    // loop ended, -1 when the window could not be made.
    INT_PTR DoModal();
    // The same window without a modal loop, for a caller that runs its own
    // messages. IDOK and IDCANCEL then hide it and set GetResult().
    bool Create();
    HWND GetSafeHwnd() const { return m_hWnd; }
    CDlgTabN3A& GetPage() { return m_page; }
    INT_PTR GetResult() const { return m_result; }

protected:
    bool OnInitDialog();
    void OnPaint();
    void OnBnClickedRead();
    void OnBnClickedApply();

private:
    class Shell;  // the window operations of the start-up, on this dialog

    void End(INT_PTR result);
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HICON m_hIcon;
    HWND m_staticFrame = nullptr;
    CDlgTabN3A m_page;
    HWND m_hWnd = nullptr;
    bool m_modal = false;
    INT_PTR m_result = 0;
};
