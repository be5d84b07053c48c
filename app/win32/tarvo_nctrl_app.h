// SPDX-License-Identifier: GPL-3.0-or-later
// The application object on Win32: runs the main dialog modally and ends.
#pragma once

#include "hid/hid.h"

#include <memory>
#include <string>
#include <vector>

class CTarvoNCtrlDlg;

class CTarvoNCtrlApp {
public:
    // The page finds converters through these transports.
    explicit CTarvoNCtrlApp(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports);

    // Runs the main dialog modally; every converter is closed when it returns.
    // Always false: there is no further message loop to run.
    bool InitInstance();

    const std::wstring& GetRegistryKey() const { return m_registryKey; }

private:
    // The framework's settings key: set, and nothing is ever read or written under it.
    void SetRegistryKey(const wchar_t* key) { m_registryKey = key; }

    std::vector<std::shared_ptr<tarvo::hid::Transport>> m_transports;
    std::wstring m_registryKey;
    CTarvoNCtrlDlg* m_pMainWnd = nullptr;
};
