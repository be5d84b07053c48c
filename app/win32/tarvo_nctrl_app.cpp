// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/win32/tarvo_nctrl_app.h"

#include "app/win32/tarvo_nctrl_dlg.h"

#include <utility>

CTarvoNCtrlApp::CTarvoNCtrlApp(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_transports(std::move(transports))
{
}

bool CTarvoNCtrlApp::InitInstance()
{
    SetRegistryKey(L"Local AppWizard-Generated Applications");
    {
        CTarvoNCtrlDlg dlg(m_transports);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }  // the page closes every converter here
    return false;
}
