// SPDX-License-Identifier: GPL-3.0-or-later
// TarvoNCtrl.exe: the desktop dialog that configures Tarvo N3 A converters.
#include "tarvo/release.h"
#include "app/win32/demo_transport.h"
#include "app/win32/tarvo_nctrl_app.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr const char* kVersion = TARVO_VERSION;

// A GUI program has no console of its own: write to the one it was started
// from, or to whatever its standard output was redirected to.
void Print(HANDLE stream, DWORD standard, const std::string& text)
{
    HANDLE out = stream;
    if (!out || out == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS))
            out = GetStdHandle(standard);
    }
    if (!out || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

const char* const kUsage =
    "Usage: TarvoNCtrl [--demo]\n"
    "       TarvoNCtrl --version | --help\n"
    "\n"
    "  --demo     list one converter served inside the program, besides real ones\n"
    "  --version  print the version and exit\n";

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    bool demo = false;
    for (int i = 1; i < __argc; ++i) {
        const wchar_t* arg = __wargv[i];
        if (std::wcscmp(arg, L"--version") == 0) {
            Print(GetStdHandle(STD_OUTPUT_HANDLE), STD_OUTPUT_HANDLE, std::string("TarvoNCtrl ") + kVersion + "\n");
            return 0;
        }
        if (std::wcscmp(arg, L"--help") == 0 || std::wcscmp(arg, L"-h") == 0) {
            Print(GetStdHandle(STD_OUTPUT_HANDLE), STD_OUTPUT_HANDLE, kUsage);
            return 0;
        }
        if (std::wcscmp(arg, L"--demo") == 0) {
            demo = true;
            continue;
        }
        Print(GetStdHandle(STD_ERROR_HANDLE), STD_ERROR_HANDLE, std::string("TarvoNCtrl: unknown option\n") + kUsage);
        return 2;
    }

    std::vector<std::shared_ptr<tarvo::hid::Transport>> transports = tarvo::hid::PlatformTransports();
    if (demo)
        transports.push_back(tarvo::app::MakeDemoTransport());
    CTarvoNCtrlApp theApp(std::move(transports));
    theApp.InitInstance();  // the dialog is gone and every converter closed when it returns
    return 0;
}
