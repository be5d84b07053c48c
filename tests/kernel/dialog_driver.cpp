// SPDX-License-Identifier: GPL-3.0-or-later
// Drives a running TarvoNCtrl.exe from another process through window
// messages, as a user's clicks arrive: on a loaded host with no window manager,
// X keyboard focus is not reliable enough for a test to press keys into it.
//   dialog_driver apply SECONDS  once the dialog shows with Apply enabled, clicks Apply
//   dialog_driver close SECONDS  dismisses the dialog's message boxes and clicks Exit,
//                                until the dialog is gone
// Exit 0 when done; 1 when the dialog did not come (apply) or did not go
// (close) within SECONDS; 2 on a usage error. Each step is said on stdout.
#include "ui/res/dialogs.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD kPollMs = 200;
// Exit is clicked again after this long: the first click may land while a
// message box the dialog is about to show takes the input.
constexpr DWORD kExitRepeatMs = 2000;

HWND Dialog()
{
    HWND hwnd = FindWindowW(nullptr, L"Tarvo N");
    return hwnd && IsWindowVisible(hwnd) ? hwnd : nullptr;
}

void Click(HWND parent, int id)
{
    PostMessageW(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(parent, id)));
}

struct BoxSearch {
    DWORD process = 0;
    HWND dialog = nullptr;
    HWND box = nullptr;
};

BOOL CALLBACK FindBox(HWND hwnd, LPARAM param)
{
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    if (process != search->process || hwnd == search->dialog || !IsWindowVisible(hwnd) ||
        std::wcscmp(cls, L"#32770") != 0)
        return TRUE;
    search->box = hwnd;
    return FALSE;
}

// A message box the dialog's process shows, if any.
HWND MessageBoxOf(HWND dialog)
{
    BoxSearch search;
    search.dialog = dialog;
    GetWindowThreadProcessId(dialog, &search.process);
    EnumWindows(&FindBox, reinterpret_cast<LPARAM>(&search));
    return search.box;
}

int Apply(DWORD limitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HWND dialog = Dialog();
        HWND apply = dialog ? GetDlgItem(dialog, tarvo::res::IDC_BUTTON_APPLY) : nullptr;
        if (apply && IsWindowEnabled(apply) && !MessageBoxOf(dialog)) {
            Click(dialog, tarvo::res::IDC_BUTTON_APPLY);
            std::puts("dialog_driver: Apply clicked");
            return 0;
        }
        if (GetTickCount() - start >= limitMs) {
            std::puts(dialog ? "dialog_driver: the dialog shows, but Apply is not enabled"
                             : "dialog_driver: no \"Tarvo N\" dialog");
            return 1;
        }
        Sleep(kPollMs);
    }
}

int Close(DWORD limitMs)
{
    const DWORD start = GetTickCount();
    DWORD lastExit = 0;
    bool exited = false;
    for (;;) {
        HWND dialog = FindWindowW(nullptr, L"Tarvo N");
        if (!dialog) {
            std::puts("dialog_driver: the dialog is gone");
            return 0;
        }
        if (HWND box = MessageBoxOf(dialog)) {
            Click(box, IDOK);
            std::puts("dialog_driver: a message box dismissed");
        } else if (!exited || GetTickCount() - lastExit >= kExitRepeatMs) {
            Click(dialog, IDCANCEL);
            std::puts("dialog_driver: Exit clicked");
            exited = true;
            lastExit = GetTickCount();
        }
        if (GetTickCount() - start >= limitMs) {
            std::puts("dialog_driver: the dialog is still there");
            return 1;
        }
        Sleep(kPollMs);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    char* end = nullptr;
    const long seconds = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc != 3 || *end != '\0' || seconds < 1 || seconds > 3600) {
        std::fputs("usage: dialog_driver apply|close SECONDS (1 to 3600)\n", stderr);
        return 2;
    }
    const DWORD limitMs = static_cast<DWORD>(seconds) * 1000;
    if (std::strcmp(argv[1], "apply") == 0)
        return Apply(limitMs);
    if (std::strcmp(argv[1], "close") == 0)
        return Close(limitMs);
    std::fputs("usage: dialog_driver apply|close SECONDS (1 to 3600)\n", stderr);
    return 2;
}
