// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

namespace tarvo::app {

// The application icon in all its sizes (16 to 256 pixels), from the resources.
QIcon ApplicationIcon();

}  // namespace tarvo::app
