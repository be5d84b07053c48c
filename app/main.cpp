// SPDX-License-Identifier: GPL-3.0-or-later
// TarvoNCtrl: the desktop dialog that configures Tarvo N3 A converters.
#include "tarvo/release.h"
#include "app/demo_converter.h"
#include "app/tarvo_nctrl_app.h"

#include <QDialog>
#include <QSocketNotifier>
#include <QWidget>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kVersion = TARVO_VERSION;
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

// What the command line asks for, checked before Qt starts: a bad option, or no
// display to show the dialog on, must be a clear line and an exit code, not
// Qt's abort.
struct Options {
    bool demo = false;
    std::string screenshot;
    int delay = kDefaultScreenshotDelay;
    bool platformGiven = false;  // Qt's -platform, which needs no display
};

// Qt's own options (QGuiApplication, QApplication, xcb), with one or two dashes;
// Qt takes them out of argv itself.
bool IsQtOption(std::string_view name, bool* takesValue)
{
    static constexpr std::string_view kValued[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry",
        "geometry", "qwindowtitle", "title", "qwindowicon", "display", "style", "stylesheet", "session",
        "name", "visual", "ncols", "cmap", "fn", "font", "bg", "background", "fg", "foreground", "btn",
        "button", "im", "inputstyle"};
    static constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync",
                                                  "testability"};
    *takesValue = std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued);
    return *takesValue || std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags);
}

// 0 to go on, else the exit code.
int ParseArguments(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--demo") {
            o.demo = true;
        } else if (arg == "--screenshot" && hasValue) {
            o.screenshot = argv[++i];
        } else if (arg == "--screenshot-delay" && hasValue) {
            const std::string text = argv[++i];
            char* end = nullptr;
            const long delay = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || delay < 0 || delay > 600000) {
                std::fprintf(stderr, "TarvoNCtrl: --screenshot-delay takes milliseconds from 0 to 600000\n");
                return 2;
            }
            o.delay = static_cast<int>(delay);
        } else {
            std::string_view name = arg;
            while (!name.empty() && name.front() == '-')
                name.remove_prefix(1);
            bool takesValue = false;
            if (arg.size() > name.size() && IsQtOption(name, &takesValue) && (!takesValue || hasValue)) {
                o.platformGiven = o.platformGiven || name == "platform";
                i += takesValue ? 1 : 0;
                continue;
            }
            std::fprintf(stderr, "TarvoNCtrl: unknown option or missing value: %s\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }
    return 0;
}

// Whether Qt will find a window system: an offscreen or other platform named, or
// a display to connect to.
bool HasDisplay(const Options& o)
{
    if (o.platformGiven)
        return true;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0)
        return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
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
    Options options;
    if (const int code = ParseArguments(argc, argv, options); code != 0)
        return code;
    if (!HasDisplay(options)) {
        std::fprintf(stderr, "TarvoNCtrl: no display to show the dialog on (DISPLAY and WAYLAND_DISPLAY are not "
                             "set); start it in a desktop session, or use tarvonctl on the command line\n");
        return 1;
    }

    CTarvoNCtrlApp app(argc, argv);  // takes Qt's own options out of argv
    const bool demo = options.demo;
    const QString screenshot = QString::fromLocal8Bit(options.screenshot.c_str());
    const int delay = options.delay;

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
