// SPDX-License-Identifier: GPL-3.0-or-later
// The window operations the settings page and the main dialog use. Each window
// system binds them to its own controls (ui/qt/, ui/win32/); what the page does
// with them is written once, in ui/settings_page.h and ui/shell.h.
#pragma once

#include <string>

namespace tarvo::ui {

// The page's controls, reached by their template identifiers (ui/res/dialogs.h).
class PageWindow {
public:
    virtual ~PageWindow() = default;

    virtual void EnableControl(int id, bool enable) = 0;
    virtual void SetControlText(int id, const std::wstring& text) = 0;
    // Appends an entry to a drop-down list; lists are never sorted.
    virtual void AddListEntry(int id, const std::wstring& text) = 0;
    // Selects entry `index` of a list; -1 selects none.
    virtual void SelectListEntry(int id, int index) = 0;
    // The selected entry's index, -1 when none is selected.
    virtual int GetListSelection(int id) const = 0;
    // The name a screen reader announces for the control; `labelId` is the
    // static text that labels it, 0 when it has none.
    virtual void SetAccessibleName(int id, const std::wstring& name, int labelId) = 0;
    // A modal message box owned by the page: the text, an empty caption, no icon
    // and the OK button alone. Returns when the user has closed it.
    virtual void ShowMessage(const std::wstring& text) = 0;
    // The main dialog's "Apply" button, a control of the page's parent's parent.
    virtual void EnableApplyButton(bool enable) = 0;
};

}  // namespace tarvo::ui
