// SPDX-License-Identifier: GPL-3.0-or-later
#include "tarvo/release.h"
#include "app/tarvo_nctrl_app.h"

#include "app/app_icon.h"
#include "app/tarvo_nctrl_dlg.h"

#include <QPixmap>
#include <QTimer>

#include <cstdio>

CTarvoNCtrlApp::CTarvoNCtrlApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("TarvoNCtrl"));
    setApplicationVersion(QStringLiteral(TARVO_VERSION));
    setDesktopFileName(QStringLiteral("tarvonctrl"));
    setWindowIcon(tarvo::app::ApplicationIcon());
}

void CTarvoNCtrlApp::SetScreenshot(const QString& path, int delayMs)
{
    m_screenshotPath = path;
    m_screenshotDelay = delayMs;
}

bool CTarvoNCtrlApp::InitInstance()
{
    // The framework's settings key: set, and nothing is ever read or written under it.
    setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    {
        CTarvoNCtrlDlg dlg;
        if (!m_screenshotPath.isEmpty()) {
            QTimer::singleShot(m_screenshotDelay, &dlg, [this, &dlg] {
                m_screenshotSaved = dlg.grab().save(m_screenshotPath, "PNG");
                if (!m_screenshotSaved)
                    std::fprintf(stderr, "TarvoNCtrl: cannot save the screenshot to %s\n",
                                 m_screenshotPath.toLocal8Bit().constData());
                dlg.reject();
            });
        }
        dlg.DoModal();
    }  // the page closes every converter here
    return false;
}
