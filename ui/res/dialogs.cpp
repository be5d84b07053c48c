// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/res/dialogs.h"

#include <array>

namespace tarvo::res {
namespace {

using K = ControlKind;

constexpr DialogControl kMainControls[] = {
    {K::PushButton, IDC_BUTTON_READ, "Read", 9, 365, 36, 14},
    {K::PushButton, IDC_BUTTON_APPLY, "Apply", 52, 365, 36, 14},
    {K::PushButton, IDCANCEL, "Exit", 216, 365, 36, 14},
    {K::StaticText, IDC_STATIC_FRAME, "??????", 7, 7, 245, 354},
};

constexpr DialogControl kPageBaseControls[] = {
    {K::DefPushButton, IDOK, "OK", 209, 179, 50, 14},
    {K::PushButton, IDCANCEL, "キャンセル", 263, 179, 50, 14},
};

constexpr DialogControl kPageN3AControls[] = {
    {K::StaticText, IDC_STATIC_FIRMWARE, "Firmware Version: 0.0.0", 18, 36, 192, 8},
    {K::DropDownList, IDC_COMBO_DEVICE, "", 7, 7, 126, 55},
    {K::StaticText, IDC_STATIC_SETUP_LEVEL, "Setup Level", 18, 60, 38, 8},
    {K::DropDownList, IDC_COMBO_SETUP_LEVEL, "", 96, 60, 114, 45},
    {K::StaticText, IDC_STATIC_REF_MODE, "REF Mode", 18, 84, 33, 8},
    {K::DropDownList, IDC_COMBO_REF_MODE, "", 96, 84, 114, 47},
    {K::StaticText, IDC_STATIC_LAST_FRAME_MODE, "Last Frame Mode", 18, 108, 56, 8},
    {K::DropDownList, IDC_COMBO_LAST_FRAME_MODE, "", 96, 108, 114, 46},
    {K::StaticText, IDC_STATIC_VIEW_MODE, "View Mode", 18, 132, 35, 8},
    {K::DropDownList, IDC_COMBO_VIEW_MODE, "", 96, 132, 114, 44},
    {K::StaticText, IDC_STATIC_NOISE_REDUCTION, "Noise Reduction", 18, 156, 52, 8},
    {K::DropDownList, IDC_COMBO_NOISE_REDUCTION, "", 96, 156, 114, 42},
    {K::StaticText, IDC_STATIC_FRAME_SYNC, "Frame Synchronizer", 18, 180, 64, 8},
    {K::DropDownList, IDC_COMBO_FRAME_SYNC, "", 96, 180, 114, 42},
    {K::StaticText, IDC_STATIC_AUDIO_HEADROOM, "Audio Headroom", 18, 204, 54, 8},
    {K::DropDownList, IDC_COMBO_AUDIO_HEADROOM, "", 96, 204, 114, 42},
    {K::StaticText, IDC_STATIC_AUDIO_INPUT_LEVEL, "Audio Input Level", 18, 228, 57, 8},
    {K::DropDownList, IDC_COMBO_AUDIO_INPUT_LEVEL, "", 96, 228, 114, 72},
    {K::StaticText, IDC_STATIC_AUDIO_INPUT_SOURCE, "Audio Input Source", 18, 252, 62, 8},
    {K::DropDownList, IDC_COMBO_AUDIO_INPUT_SOURCE, "", 96, 252, 114, 43},
    {K::StaticText, IDC_STATIC_VIDEO_INPUT_SOURCE, "Video Input Source", 18, 276, 62, 8},
    {K::DropDownList, IDC_COMBO_VIDEO_INPUT_SOURCE, "", 96, 276, 114, 124},
    {K::StaticText, IDC_STATIC_VIDEO_OUTPUT_FORMAT, "Video Output Format", 18, 300, 68, 8},
    {K::DropDownList, IDC_COMBO_VIDEO_OUTPUT_FORMAT, "", 96, 300, 114, 111},
    {K::StaticText, IDC_STATIC_STATUS, "", 18, 324, 192, 24},
};

// "MS Shell Dlg" is the Windows alias for the system's dialog face; the window
// code maps it to a similar sans face that is present.
constexpr const char* kEnglish = "LANG_ENGLISH, SUBLANG_ENGLISH_US";
constexpr const char* kJapanese = "LANG_JAPANESE, SUBLANG_DEFAULT";

constexpr std::array kTemplates = {
    // No WS_SYSMENU: the caption has no system menu and no close box.
    DialogTemplate{IDD_TARVONCTRL_DIALOG, "Tarvo N", 259, 384, "MS Shell Dlg", 8, kMainControls,
                   {true, "DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION",
                    "WS_EX_APPWINDOW", 0, false, 1, kEnglish}},
    DialogTemplate{IDD_DLGTAB_BASE, "ダイアログ", 320, 200, "MS UI Gothic", 9, kPageBaseControls,
                   {false, "DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU", "", 0, false, 0,
                    kJapanese}},
    DialogTemplate{IDD_DLGTAB_N3A, "", 241, 355, "MS Shell Dlg", 8, kPageN3AControls,
                   {true, "DS_SETFONT | DS_FIXEDSYS | WS_CHILD | WS_SYSMENU", "", 400, false, 1, kJapanese}},
};

}  // namespace

std::span<const DialogTemplate> DialogTemplates()
{
    return kTemplates;
}

const DialogTemplate* FindDialogTemplate(int id)
{
    for (const DialogTemplate& t : kTemplates)
        if (t.id == id)
            return &t;
    return nullptr;
}

}  // namespace tarvo::res
