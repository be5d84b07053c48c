// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/shell.h"

namespace tarvo::ui {

void InitDialog(ShellWindow& shell)
{
    shell.SetIcons();
    const Rect client = shell.GetFrameClientRect();
    // Its result is not checked: a page that failed to be created is sized and initialised all the same.
    shell.CreatePage();
    shell.MovePage(client.left, client.top, client.right - client.left, client.bottom - client.top);
    shell.InitPage();
    shell.ShowPage();
}

Point MinimisedIconPosition(int width, int height, int iconWidth, int iconHeight)
{
    return {(width - iconWidth + 1) / 2, (height - iconHeight + 1) / 2};
}

}  // namespace tarvo::ui
