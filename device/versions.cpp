// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/versions.h"

#include <cwchar>

namespace tarvo::device {

std::wstring FirmwareVersion(uint32_t firmwareWord)
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%d.%d.%d", static_cast<int>(firmwareWord >> 24 & 0xFF),
                  static_cast<int>(firmwareWord >> 16 & 0xFF), static_cast<int>(firmwareWord >> 8 & 0xFF));
    return text;
}

std::wstring UcomVersion(uint32_t ucomVersion)
{
    const auto u = static_cast<int32_t>(ucomVersion);  // divisions truncate toward zero
    wchar_t text[48];
    std::swprintf(text, 48, L"%d.%d.%d", u / 1000000, u % 1000000 / 1000, u % 1000);
    return text;
}

std::wstring FirmwareLine(uint32_t firmwareWord, uint32_t ucomVersion)
{
    return L"Firmware Version: " + FirmwareVersion(firmwareWord) + L" (uCOM: " + UcomVersion(ucomVersion) + L")";
}

}  // namespace tarvo::device
