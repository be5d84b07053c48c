// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/win32/dlg_tab_base.h"

#include "ui/res/dialogs.h"
#include "ui/win32/dialog_object.h"

CDlgTabBase::CDlgTabBase() : m_templateId(tarvo::res::IDD_DLGTAB_BASE)
{
}

CDlgTabBase::~CDlgTabBase()
{
    // The window normally went with its parent; this covers a page dropped earlier.
    if (m_hWnd && IsWindow(m_hWnd))
        DestroyWindow(m_hWnd);
}

bool CDlgTabBase::Create(int templateId, HWND parent)
{
    m_templateId = templateId;
    HWND hwnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), parent,
                                   &CDlgTabBase::DialogProc, reinterpret_cast<LPARAM>(this));
    return hwnd != nullptr;
}

bool CDlgTabBase::OnMessage(UINT, WPARAM, LPARAM, INT_PTR&)
{
    return false;
}

INT_PTR CALLBACK CDlgTabBase::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDlgTabBase* page = tarvo::ui::DialogObject<CDlgTabBase>(hwnd, message, lParam);
    if (!page)
        return FALSE;
    if (message == WM_INITDIALOG)
        page->m_hWnd = hwnd;
    if (message == WM_NCDESTROY) {
        page->m_hWnd = nullptr;
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        return FALSE;
    }
    INT_PTR result = FALSE;
    return page->OnMessage(message, wParam, lParam, result) ? result : FALSE;
}
