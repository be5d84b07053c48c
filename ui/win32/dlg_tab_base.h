// SPDX-License-Identifier: GPL-3.0-or-later
// The abstract settings page as a Win32 child dialog: the main dialog reaches
// it only through InitTab, Read and Apply, and its window.
#pragma once

#include <windows.h>

class CDlgTabBase {
public:
    CDlgTabBase();
    virtual ~CDlgTabBase();
    CDlgTabBase(const CDlgTabBase&) = delete;
    CDlgTabBase& operator=(const CDlgTabBase&) = delete;

    // Creates the page window, not shown, from the dialog template `templateId`
    // of this program's resources as a child of `parent`. False when it cannot be made.
    bool Create(int templateId, HWND parent);
    HWND GetSafeHwnd() const { return m_hWnd; }

    virtual void InitTab() = 0;
    virtual void Read() = 0;
    virtual void Apply() = 0;

protected:
    // One message of the page's dialog procedure; true when handled, with the
    // procedure's result in `result`.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);

    HWND m_hWnd = nullptr;
    int m_templateId;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
