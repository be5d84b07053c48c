// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "cli/platform.h"

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/names.h"
#include "cli/preset.h"
#include "base/system_error.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace tarvo::cli {

namespace {

std::atomic<bool> g_stop{false};
HANDLE g_stopEvent = nullptr;  // auto-reset; set by the console handler

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI OnConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    g_stop.store(true);
    if (g_stopEvent)
        SetEvent(g_stopEvent);
    return TRUE;  // held: the command finishes and closes its converter first
}

std::string Why(DWORD code)
{
    return tarvo::base::SystemErrorText(code);
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

}  // namespace

void BlockStopSignals()
{
    if (!g_stopEvent)
        g_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopSignalPending()
{
    return g_stop.load();
}

StopWait WaitForStop(std::chrono::nanoseconds timeout)
{
    if (g_stop.exchange(false))
        return StopWait::Stopped;
    if (!g_stopEvent)
        return StopWait::Failed;
    // Rounded up, so that the caller's loop never spins on a zero wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(ms, 0, 24LL * 60 * 60 * 1000));
    const DWORD woke = WaitForSingleObject(g_stopEvent, wait);
    if (woke == WAIT_OBJECT_0)
        return g_stop.exchange(false) ? StopWait::Stopped : StopWait::TimedOut;
    return woke == WAIT_TIMEOUT ? StopWait::TimedOut : StopWait::Failed;
}

void IgnoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails already.
}

void UseLightThreads()
{
    // Windows commits a thread's stack as it grows, and its heap is shared.
}

void WakeStopWait()
{
    // The event without the flag: the wait ends as a time-out.
    if (g_stopEvent)
        SetEvent(g_stopEvent);
}

std::tm LocalTime(std::time_t t)
{
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

std::string ReadPresetFile(const std::string& path)
{
    const std::wstring wide = tarvo::text::Utf8ToWide(path);
    Handle f(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (f.h == INVALID_HANDLE_VALUE)
        throw Error(kExitUsage, "cannot open preset " + Quote(path) + ": " + Why(GetLastError()));
    // Pipes and devices are no presets: only files on a disk are read.
    if (GetFileType(f.h) != FILE_TYPE_DISK)
        throw Error(kExitUsage, "preset " + Quote(path) + " is not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size))
        throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why(GetLastError()));
    const std::string tooLarge =
        "preset " + Quote(path) + " is larger than " + std::to_string(kMaxPresetBytes) + " bytes";
    if (static_cast<unsigned long long>(size.QuadPart) > kMaxPresetBytes)
        throw Error(kExitUsage, tooLarge);
    std::string text;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why(GetLastError()));
        if (n == 0)
            break;
        text.append(buf.data(), n);
        // The file may grow while it is read.
        if (text.size() > kMaxPresetBytes)
            throw Error(kExitUsage, tooLarge);
    }
    return text;
}

void WriteFileAtomically(const std::string& path, const std::string& text)
{
    const std::wstring target = tarvo::text::Utf8ToWide(path);
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::wstring dir = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
    const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
    const std::wstring sep = slash == std::wstring::npos ? L"\\" : L"";

    // A name of our own beside the target; CREATE_NEW never takes over another file.
    std::wstring tmp;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[48];
        std::swprintf(suffix, 48, L".%lx.%llx.%u", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long long>(GetTickCount64()), attempt);
        tmp = dir + sep + L"." + base + suffix;
        created = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (created == INVALID_HANDLE_VALUE)
        throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why(GetLastError()));
    Handle f(created);

    auto fail = [&](const char* what) {
        const std::string why = Why(GetLastError());
        if (f.h != INVALID_HANDLE_VALUE) {
            CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
        }
        DeleteFileW(tmp.c_str());
        throw Error(kExitFailed, std::string("cannot ") + what + " " + Quote(path) + ": " + why);
    };

    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(f.h, text.data() + done, chunk, &n, nullptr) || n == 0)
            fail("write");
        done += n;
    }
    if (!FlushFileBuffers(f.h))
        fail("write");
    const HANDLE h = f.h;
    f.h = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h))
        fail("write");
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("replace");
}

int CmdSimulate(const SimulateOptions&)
{
    throw Error(kExitFailed, "simulate serves a Unix domain socket, which this Windows build does not have");
}

}  // namespace tarvo::cli
