// SPDX-License-Identifier: GPL-3.0-or-later
// TarvoNCtrl: the desktop dialog that configures Tarvo N3 A converters.
#include "app/demo_converter.h"
#include "app/tarvo_nctrl_app.h"

#include <QDialog>
#include <QSocketNotifier>
#include <QStringList>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kVersion = "1.0.0.2";
constexpr int kDefaultScreenshotDelay = 3000;  // ms: long enough for the first read to show

void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: TarvoNCtrl [--demo] [--screenshot FILE [--screenshot-delay MS]]\n"
               "       TarvoNCtrl --version | --help\n"
               "\n"
               "  --demo              serve one virtual converter inside the program and list it\n"
               "  --screenshot FILE   save a PNG of the dialog once it is shown, then exit\n"
               "  --screenshot-delay MS  wait this long before the screenshot (default 3000)\n"
               "  --version           print the version and exit\n"
               "\n"
               "Converters are found on the USB bus and at the socket paths listed in\n"
               "TARVO_VIRTUAL_DEVICES (separated by ':').\n",
               out);
}

int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

// Ends the dialogs on SIGINT, SIGTERM and SIGHUP so that the converters are
// closed and the demo socket is removed as on Exit.
void CloseOnSignals(QApplication& app)
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget))
                dialog->reject();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    // These need no window system.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("TarvoNCtrl %s\n", kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
    }

    CTarvoNCtrlApp app(argc, argv);  // takes Qt's own options out of argv
    bool demo = false;
    QString screenshot;
    int delay = kDefaultScreenshotDelay;
    const QStringList args = CTarvoNCtrlApp::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--demo")) {
            demo = true;
        } else if (arg == QLatin1String("--screenshot") && i + 1 < args.size()) {
            screenshot = args[++i];
        } else if (arg == QLatin1String("--screenshot-delay") && i + 1 < args.size()) {
            bool ok = false;
            delay = args[++i].toInt(&ok);
            if (!ok || delay < 0 || delay > 600000) {
                std::fprintf(stderr, "TarvoNCtrl: --screenshot-delay takes milliseconds from 0 to 600000\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "TarvoNCtrl: unknown option or missing value: %s\n", arg.toLocal8Bit().constData());
            PrintUsage(stderr);
            return 2;
        }
    }

    std::optional<tarvo::app::DemoConverter> demoConverter;
    if (demo) {
        std::string error;
        demoConverter.emplace();
        if (!demoConverter->Start(&error)) {
            std::fprintf(stderr, "TarvoNCtrl: cannot start the demo converter: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "TarvoNCtrl: demo converter at %s\n", demoConverter->SocketPath().c_str());
    }
    if (!screenshot.isEmpty())
        app.SetScreenshot(screenshot, delay);
    CloseOnSignals(app);

    app.InitInstance();  // the dialog is gone and every converter closed when it returns
    demoConverter.reset();
    return app.ScreenshotSaved() ? 0 : 1;
}
