#include "ui/win32/dlg_tab_n3a.h"

#include "res/dialogs.h"

#include <utility>

using namespace tarvo::res;

CDlgTabN3A::CDlgTabN3A() : m_page(*this), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_page(*this, std::move(transports)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::~CDlgTabN3A() = default;

void CDlgTabN3A::InitTab()
{
    m_page.InitTab();
}

void CDlgTabN3A::Read()
{
    m_page.Read();
}

void CDlgTabN3A::Apply()
{
    m_page.Apply();
}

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

void CDlgTabN3A::EnableControl(int id, bool enable)
{
    if (HWND control = Control(id))
        EnableWindow(control, enable ? TRUE : FALSE);
}

void CDlgTabN3A::SetControlText(int id, const std::wstring& text)
{
    if (HWND control = Control(id))
        SetWindowTextW(control, text.c_str());
}

void CDlgTabN3A::AddListEntry(int id, const std::wstring& text)
{
    if (HWND control = Control(id))
        SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void CDlgTabN3A::SelectListEntry(int id, int index)
{
    if (HWND control = Control(id))
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int CDlgTabN3A::GetListSelection(int id) const
{
    HWND control = Control(id);
    return control ? static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0)) : -1;
}

void CDlgTabN3A::SetAccessibleName(int id, const std::wstring& name, int)
{
    // A list is announced by the static text just before it in the z order
    // (its label, as the template orders them); this keeps what each should be called.
    m_accessibleNames[id] = name;
}

std::wstring CDlgTabN3A::GetAccessibleName(int id) const
{
    const auto it = m_accessibleNames.find(id);
    return it == m_accessibleNames.end() ? std::wstring() : it->second;
}

void CDlgTabN3A::ShowMessage(const std::wstring& text)
{
    m_messageBox(m_hWnd, text);
}

void CDlgTabN3A::EnableApplyButton(bool enable)
{
    // The page lives in the main dialog's frame control; the button is the dialog's.
    HWND frame = m_hWnd ? GetParent(m_hWnd) : nullptr;
    HWND dialog = frame ? GetParent(frame) : nullptr;
    if (HWND apply = dialog ? GetDlgItem(dialog, IDC_BUTTON_APPLY) : nullptr)
        EnableWindow(apply, enable ? TRUE : FALSE);
}

void CDlgTabN3A::SetMessageBox(MessageBoxFunction function)
{
    m_messageBox = function ? std::move(function) : MessageBoxFunction(&CDlgTabN3A::ShowMessageBox);
}

void CDlgTabN3A::ShowMessageBox(HWND owner, const std::wstring& text)
{
    MessageBoxW(owner, text.c_str(), L"", MB_OK);
}
