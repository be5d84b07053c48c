// SPDX-License-Identifier: GPL-3.0-or-later
// The settings page as either window system hosts it: `Base` is that system's
// page base class (CDlgTabBase, with InitTab, Read and Apply), and the page's
// behaviour is SettingsPage over the window operations the system binds.
#pragma once

#include "ui/page_window.h"
#include "ui/settings_page.h"

#include <memory>
#include <utility>
#include <vector>

namespace tarvo::ui {

template <class Base>
class PageHost : public Base {
public:
    void InitTab() override { m_page.InitTab(); }
    void Read() override { m_page.Read(); }
    void Apply() override { m_page.Apply(); }

    const CDeviceManager& GetDeviceManager() const { return m_page.GetDeviceManager(); }
    std::shared_ptr<CDevice> GetCurrentDevice() const { return m_page.GetCurrentDevice(); }

protected:
    // `window` binds the operations to the page's controls; it is used only once
    // the page's window exists. The converters: the platform's, or the given transports.
    explicit PageHost(std::unique_ptr<PageWindow> window) : m_window(std::move(window)), m_page(*m_window) {}
    PageHost(std::unique_ptr<PageWindow> window, std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
        : m_window(std::move(window)), m_page(*m_window, std::move(transports))
    {
    }

    std::unique_ptr<PageWindow> m_window;
    SettingsPage m_page;  // after the window: it closes the converters first
};

}  // namespace tarvo::ui
