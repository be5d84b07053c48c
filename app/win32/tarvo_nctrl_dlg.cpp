// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/win32/tarvo_nctrl_dlg.h"

#include "ui/res/dialogs.h"
#include "ui/win32/dialog_object.h"

#include <utility>

using namespace tarvo::res;

namespace {

HICON LoadApplicationIcon()
{
    // The system's large icon size; WM_SETICON hands it out as the small one too.
    return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

// Lets Tab move into the page, which lives inside the frame control.
void AddControlParent(HWND hwnd)
{
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
}

}  // namespace

CTarvoNCtrlDlg::CTarvoNCtrlDlg() : m_hIcon(LoadApplicationIcon())
{
}

CTarvoNCtrlDlg::CTarvoNCtrlDlg(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : m_hIcon(LoadApplicationIcon()), m_page(std::move(transports))
{
}

CTarvoNCtrlDlg::~CTarvoNCtrlDlg()
{
    if (m_hWnd && IsWindow(m_hWnd))
        DestroyWindow(m_hWnd);
}

INT_PTR CTarvoNCtrlDlg::DoModal()
{
    m_modal = true;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TARVONCTRL_DIALOG), nullptr,
                           &CTarvoNCtrlDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

bool CTarvoNCtrlDlg::Create()
{
    m_modal = false;
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TARVONCTRL_DIALOG), nullptr,
                              &CTarvoNCtrlDlg::DialogProc, reinterpret_cast<LPARAM>(this)) != nullptr;
}

class CTarvoNCtrlDlg::Shell : public tarvo::ui::ShellWindow {
public:
    explicit Shell(CTarvoNCtrlDlg& dlg) : m_dlg(dlg) {}

    void SetIcons() override
    {
        SendMessageW(m_dlg.m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_dlg.m_hIcon));
        SendMessageW(m_dlg.m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_dlg.m_hIcon));
    }

    tarvo::ui::Rect GetFrameClientRect() override
    {
        RECT client{};
        GetClientRect(m_dlg.m_staticFrame, &client);
        return {client.left, client.top, client.right, client.bottom};
    }

    void CreatePage() override
    {
        m_dlg.m_page.Create(IDD_DLGTAB_N3A, m_dlg.m_staticFrame);
        AddControlParent(m_dlg.m_staticFrame);
        if (HWND page = m_dlg.m_page.GetSafeHwnd())
            AddControlParent(page);
    }

    void MovePage(int x, int y, int width, int height) override
    {
        if (HWND page = m_dlg.m_page.GetSafeHwnd())
            MoveWindow(page, x, y, width, height, FALSE);
    }

    void InitPage() override { m_dlg.m_page.InitTab(); }

    void ShowPage() override
    {
        if (HWND page = m_dlg.m_page.GetSafeHwnd())
            ShowWindow(page, SW_SHOW);
    }

private:
    CTarvoNCtrlDlg& m_dlg;
};

bool CTarvoNCtrlDlg::OnInitDialog()
{
    m_staticFrame = GetDlgItem(m_hWnd, IDC_STATIC_FRAME);
    Shell shell(*this);
    tarvo::ui::InitDialog(shell);
    return true;  // the focus goes to the first tab stop
}

void CTarvoNCtrlDlg::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const tarvo::ui::Point at = tarvo::ui::MinimisedIconPosition(
        client.right - client.left, client.bottom - client.top, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    DrawIcon(dc, at.x, at.y, m_hIcon);
    EndPaint(m_hWnd, &paint);
}

void CTarvoNCtrlDlg::OnBnClickedRead()
{
    m_page.Read();
}

void CTarvoNCtrlDlg::OnBnClickedApply()
{
    m_page.Apply();
}

void CTarvoNCtrlDlg::End(INT_PTR result)
{
    m_result = result;
    if (m_modal)
        EndDialog(m_hWnd, result);
    else
        ShowWindow(m_hWnd, SW_HIDE);
}

INT_PTR CALLBACK CTarvoNCtrlDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CTarvoNCtrlDlg* dlg = tarvo::ui::DialogObject<CTarvoNCtrlDlg>(hwnd, message, lParam);
    if (!dlg)
        return FALSE;
    if (message == WM_INITDIALOG)
        dlg->m_hWnd = hwnd;
    switch (message) {
    case WM_INITDIALOG:
        return dlg->OnInitDialog() ? TRUE : FALSE;
    case WM_PAINT:
        if (!IsIconic(hwnd))
            return FALSE;  // the dialog's own painting
        dlg->OnPaint();
        return TRUE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(dlg->m_hIcon);
    case WM_COMMAND:
        if (HIWORD(wParam) != BN_CLICKED)
            return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_BUTTON_READ:
            dlg->OnBnClickedRead();
            return TRUE;
        case IDC_BUTTON_APPLY:
            dlg->OnBnClickedApply();
            return TRUE;
        case IDOK:
        case IDCANCEL:
            dlg->End(LOWORD(wParam));
            return TRUE;
        default:
            return FALSE;
        }
    case WM_NCDESTROY:
        dlg->m_hWnd = nullptr;
        dlg->m_staticFrame = nullptr;
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}
