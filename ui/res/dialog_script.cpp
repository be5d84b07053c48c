// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/res/dialog_script.h"

#include "ui/res/dialogs.h"

#include <string>

namespace tarvo::res {

namespace {

std::string Quoted(const char* text)
{
    std::string quoted = "\"";
    for (const char* c = text; *c; ++c)
        quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
    return quoted + "\"";
}

// The control's window class and style as the script writes them.
std::string ControlLine(const DialogControl& control)
{
    const char* windowClass = "Button";
    const char* style = "";
    switch (control.kind) {
    case ControlKind::PushButton:
        style = "BS_PUSHBUTTON | WS_TABSTOP";
        break;
    case ControlKind::DefPushButton:
        style = "BS_DEFPUSHBUTTON | WS_TABSTOP";
        break;
    case ControlKind::StaticText:
        windowClass = "Static";
        style = "SS_LEFT | WS_GROUP";
        break;
    case ControlKind::DropDownList:
        windowClass = "ComboBox";
        style = "CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP";
        break;
    }
    return "    CONTROL " + Quoted(control.text) + ", " + std::to_string(control.id) + ", " + Quoted(windowClass) +
           ", WS_CHILD | WS_VISIBLE | " + style + ", " + std::to_string(control.x) + ", " + std::to_string(control.y) +
           ", " + std::to_string(control.cx) + ", " + std::to_string(control.cy) + "\n";
}

}  // namespace

std::string DialogScript()
{
    std::string script =
        "// Written from res/dialogs.cpp by tarvo_make_rc; a test checks that the two agree.\n"
        "#pragma code_page(65001)\n";
    for (const DialogTemplate& dialog : DialogTemplates()) {
        const DialogResource& r = dialog.resource;
        script += "\nLANGUAGE " + std::string(r.language) + "\n";
        script += std::to_string(dialog.id) + (r.extended ? " DIALOGEX " : " DIALOG ") + "0, 0, " +
                  std::to_string(dialog.cx) + ", " + std::to_string(dialog.cy) + "\n";
        script += "STYLE " + std::string(r.style) + "\n";
        if (*r.exStyle)
            script += "EXSTYLE " + std::string(r.exStyle) + "\n";
        if (*dialog.caption)
            script += "CAPTION " + Quoted(dialog.caption) + "\n";
        script += "FONT " + std::to_string(dialog.pointSize) + ", " + Quoted(dialog.fontFace);
        if (r.extended)
            script += ", " + std::to_string(r.fontWeight) + ", " + (r.fontItalic ? "1" : "0") + ", " +
                      std::to_string(r.fontCharset);
        script += "\nBEGIN\n";
        for (const DialogControl& control : dialog.controls)
            script += ControlLine(control);
        script += "END\n";
    }
    return script;
}

}  // namespace tarvo::res
