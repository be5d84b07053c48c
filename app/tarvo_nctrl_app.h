// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: starts the main dialog and ends when it is gone.
#pragma once

#include <QApplication>
#include <QString>

class CTarvoNCtrlApp : public QApplication {
    Q_OBJECT

public:
    CTarvoNCtrlApp(int& argc, char** argv);

    // Runs the main dialog modally; every converter is closed when it returns.
    // Always false: there is no further message loop to run.
    bool InitInstance();

    // Saves a picture of the dialog `delayMs` after it is shown, then closes it.
    void SetScreenshot(const QString& path, int delayMs);
    // False when a screenshot was asked for and could not be saved.
    bool ScreenshotSaved() const { return m_screenshotPath.isEmpty() || m_screenshotSaved; }

private:
    QString m_screenshotPath;
    int m_screenshotDelay = 0;  // ms
    bool m_screenshotSaved = false;
};
