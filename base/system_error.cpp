// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/system_error.h"

#include "base/text.h"

#include <cstdio>

namespace tarvo::base {

std::string SystemErrorText(unsigned long code)
{
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text;
    if (length != 0 && message)
        text.assign(message, length);
    if (message)
        LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    char code_text[32];
    std::snprintf(code_text, sizeof(code_text), "error %lu", static_cast<unsigned long>(code));
    return text.empty() ? std::string(code_text) : text::WideToUtf8(text) + " (" + code_text + ")";
}

}  // namespace tarvo::base
