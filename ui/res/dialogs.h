// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog templates of the desktop tool: every control with its identifier,
// text, position and size in dialog units, in template order (which is also
// the tab and z order). The window code lays them out from these tables.
//
// Control identifiers become the widgets' object names as plain decimal text
// ("1064", "1015", "2"), so tests and accessibility tools find each control by
// QObject::findChild(QString::number(id)).
#pragma once

#include <cstddef>
#include <span>

namespace tarvo::res {

// Dialog templates.
inline constexpr int IDD_TARVONCTRL_DIALOG = 102;  // the main dialog
inline constexpr int IDD_DLGTAB_BASE = 103;        // default template of the page base; never shown
inline constexpr int IDD_DLGTAB_N3A = 134;         // the settings page

// Icon group of the application.
inline constexpr int IDR_MAINFRAME = 128;

// Controls of the main dialog.
// windows.h has these two as macros of the same values.
#ifndef IDOK
inline constexpr int IDOK = 1;
#endif
#ifndef IDCANCEL
inline constexpr int IDCANCEL = 2;        // "Exit"
#endif
inline constexpr int IDC_BUTTON_READ = 1012;
inline constexpr int IDC_BUTTON_APPLY = 1015;
inline constexpr int IDC_STATIC_FRAME = 1063;

// Controls of the settings page.
inline constexpr int IDC_STATIC_FIRMWARE = 1062;
inline constexpr int IDC_COMBO_DEVICE = 1064;
inline constexpr int IDC_COMBO_SETUP_LEVEL = 1065;
inline constexpr int IDC_STATIC_SETUP_LEVEL = 1066;
inline constexpr int IDC_STATIC_REF_MODE = 1067;
inline constexpr int IDC_COMBO_REF_MODE = 1068;
inline constexpr int IDC_COMBO_LAST_FRAME_MODE = 1069;
inline constexpr int IDC_STATIC_LAST_FRAME_MODE = 1070;
inline constexpr int IDC_COMBO_VIEW_MODE = 1071;
inline constexpr int IDC_STATIC_VIEW_MODE = 1072;
inline constexpr int IDC_COMBO_NOISE_REDUCTION = 1073;
inline constexpr int IDC_STATIC_NOISE_REDUCTION = 1074;
inline constexpr int IDC_COMBO_AUDIO_HEADROOM = 1075;
inline constexpr int IDC_STATIC_AUDIO_HEADROOM = 1076;
inline constexpr int IDC_COMBO_AUDIO_INPUT_LEVEL = 1077;
inline constexpr int IDC_STATIC_AUDIO_INPUT_LEVEL = 1078;
inline constexpr int IDC_COMBO_AUDIO_INPUT_SOURCE = 1079;
inline constexpr int IDC_STATIC_AUDIO_INPUT_SOURCE = 1080;
inline constexpr int IDC_COMBO_VIDEO_INPUT_SOURCE = 1081;
inline constexpr int IDC_STATIC_VIDEO_INPUT_SOURCE = 1082;
inline constexpr int IDC_COMBO_VIDEO_OUTPUT_FORMAT = 1083;
inline constexpr int IDC_STATIC_VIDEO_OUTPUT_FORMAT = 1084;
inline constexpr int IDC_STATIC_FRAME_SYNC = 1085;
inline constexpr int IDC_COMBO_FRAME_SYNC = 1086;
inline constexpr int IDC_STATIC_STATUS = 1087;

enum class ControlKind { PushButton, DefPushButton, StaticText, DropDownList };

struct DialogControl {
    ControlKind kind;
    int id;
    const char* text;  // UTF-8; empty for none
    int x, y;          // dialog units, from the dialog's client origin
    int cx, cy;        // dialog units; a drop-down list's cy is its opened height
};

// How Windows stores the template: what the Qt windows ignore, the resource
// script (res/dialogs.rc, written from these tables) spells out.
struct DialogResource {
    bool extended;         // DIALOGEX rather than DIALOG
    const char* style;     // window style flags as the resource script names them
    const char* exStyle;   // extended style flags; empty for none
    int fontWeight;        // DIALOGEX only
    bool fontItalic;       // DIALOGEX only
    int fontCharset;       // DIALOGEX only
    const char* language;  // LANGUAGE statement arguments
};

struct DialogTemplate {
    int id;
    const char* caption;  // UTF-8; empty for none
    int cx, cy;           // dialog units
    const char* fontFace;
    int pointSize;
    std::span<const DialogControl> controls;
    DialogResource resource;
};

// Every template, in identifier order.
std::span<const DialogTemplate> DialogTemplates();

// The template with this id, or nullptr when there is none.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace tarvo::res
