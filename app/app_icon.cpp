// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_icon.h"

#include <QString>

namespace tarvo::app {

QIcon ApplicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 128, 256})
        icon.addFile(QStringLiteral(":/icons/tarvonctrl-%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace tarvo::app
