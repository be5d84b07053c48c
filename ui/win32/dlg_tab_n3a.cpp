// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/win32/dlg_tab_n3a.h"

#include "ui/res/dialogs.h"

#include <utility>

using namespace tarvo::res;

class CDlgTabN3A::Window : public tarvo::ui::PageWindow {
public:
    explicit Window(CDlgTabN3A& page) : m_page(page) {}

    void EnableControl(int id, bool enable) override
    {
        if (HWND control = m_page.Control(id))
            EnableWindow(control, enable ? TRUE : FALSE);
    }

    void SetControlText(int id, const std::wstring& text) override
    {
        if (HWND control = m_page.Control(id))
            SetWindowTextW(control, text.c_str());
    }

    void AddListEntry(int id, const std::wstring& text) override
    {
        if (HWND control = m_page.Control(id))
            SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }

    void SelectListEntry(int id, int index) override
    {
        if (HWND control = m_page.Control(id))
            SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }

    int GetListSelection(int id) const override
    {
        HWND control = m_page.Control(id);
        return control ? static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0)) : -1;
    }

    void SetAccessibleName(int id, const std::wstring& name, int) override
    {
        // A list is announced by the static text just before it in the z order
        // (its label, as the template orders them); this keeps what each should be called.
        m_page.m_accessibleNames[id] = name;
    }

    void ShowMessage(const std::wstring& text) override { m_page.m_messageBox(m_page.m_hWnd, text); }

    void EnableApplyButton(bool enable) override
    {
        // The page lives in the main dialog's frame control; the button is the dialog's.
        HWND frame = m_page.m_hWnd ? GetParent(m_page.m_hWnd) : nullptr;
        HWND dialog = frame ? GetParent(frame) : nullptr;
        if (HWND apply = dialog ? GetDlgItem(dialog, IDC_BUTTON_APPLY) : nullptr)
            EnableWindow(apply, enable ? TRUE : FALSE);
    }

private:
    CDlgTabN3A& m_page;
};

CDlgTabN3A::CDlgTabN3A() : PageHost(std::make_unique<Window>(*this)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : PageHost(std::make_unique<Window>(*this), std::move(transports)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::~CDlgTabN3A() = default;

bool CDlgTabN3A::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    switch (message) {
    case WM_INITDIALOG:
        // The template's controls exist now.
        m_page.NameControls();
        result = TRUE;
        return true;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_COMBO_DEVICE && HIWORD(wParam) == CBN_SELCHANGE) {
            m_page.OnCbnSelchangeDevice();
            result = TRUE;
            return true;
        }
        return false;
    case WM_CTLCOLORSTATIC: {
        // The default colours and brush, and red text for the status line alone.
        const LRESULT brush = DefWindowProcW(m_hWnd, message, wParam, lParam);
        if (reinterpret_cast<HWND>(lParam) == Control(IDC_STATIC_STATUS))
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 0, 0));
        result = static_cast<INT_PTR>(brush);
        return true;
    }
    default:
        return false;
    }
}

HWND CDlgTabN3A::Control(int id) const
{
    return m_hWnd ? GetDlgItem(m_hWnd, id) : nullptr;
}

std::wstring CDlgTabN3A::GetAccessibleName(int id) const
{
    const auto it = m_accessibleNames.find(id);
    return it == m_accessibleNames.end() ? std::wstring() : it->second;
}

void CDlgTabN3A::SetMessageBox(MessageBoxFunction function)
{
    m_messageBox = function ? std::move(function) : MessageBoxFunction(&CDlgTabN3A::ShowMessageBox);
}

void CDlgTabN3A::ShowMessageBox(HWND owner, const std::wstring& text)
{
    MessageBoxW(owner, text.c_str(), L"", MB_OK);
}
