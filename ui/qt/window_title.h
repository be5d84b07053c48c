// SPDX-License-Identifier: GPL-3.0-or-later
// Window titles as the window system shows them.
#pragma once

class QWidget;

namespace tarvo::ui {

// Empties the title that the window system shows for `window`'s native window.
// On X11 Qt never lets a title be empty: it writes the application name in its
// place, so the title properties are emptied behind it. Call once the native
// window exists (from showEvent on); elsewhere an empty windowTitle() suffices.
void ClearNativeTitle(QWidget& window);

}  // namespace tarvo::ui
