// SPDX-License-Identifier: GPL-3.0-or-later
// What the main dialog does around its page, over the few window operations it
// needs: the start-up order of OnInitDialog and where the minimised icon goes.
#pragma once

namespace tarvo::ui {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The main dialog's side: its icon, its frame control 1063 and the page window.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;

    // The application icon as the window's big and small icon.
    virtual void SetIcons() = 0;
    // The client rectangle of the frame control, in the frame's coordinates.
    virtual Rect GetFrameClientRect() = 0;
    // Creates the page window from its template as a child of the frame; not shown.
    virtual void CreatePage() = 0;
    // Moves the page in its parent's coordinates, without repainting.
    virtual void MovePage(int x, int y, int width, int height) = 0;
    // The page's InitTab: lists filled, converters listed, the first one opened and read.
    virtual void InitPage() = 0;
    virtual void ShowPage() = 0;
};

// The main dialog's initialisation, in this order: icons, the page created in
// the frame and fitted to its client area, the page initialised, then shown.
// The dialog itself becomes visible only after this returns.
void InitDialog(ShellWindow& shell);

// Where a minimised dialog draws its icon of `iconWidth` x `iconHeight` in a
// client area of `width` x `height`: centred, rounding as the dialog always has.
struct Point {
    int x = 0, y = 0;
};
Point MinimisedIconPosition(int width, int height, int iconWidth, int iconHeight);

}  // namespace tarvo::ui
