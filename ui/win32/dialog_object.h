// SPDX-License-Identifier: GPL-3.0-or-later
// The object behind a dialog procedure: handed over in WM_INITDIALOG's lParam
// (CreateDialogParam, DialogBoxParam) and kept in the window's DWLP_USER slot.
#pragma once

#include <windows.h>

namespace tarvo::ui {

// The object that `hwnd` serves; nullptr before WM_INITDIALOG (WM_SETFONT comes first).
template <class T>
T* DialogObject(HWND hwnd, UINT message, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        return reinterpret_cast<T*>(lParam);
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, DWLP_USER));
}

}  // namespace tarvo::ui
