// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of the dialog that no window system decides.
#include "ui/res/dialog_script.h"
#include "ui/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The Windows program compiles ui/res/dialogs.rc; the Qt dialog lays out from
// ui/res/dialogs.cpp. Each template is declared once: the script is written from
// the tables (tarvo_make_rc), and must still match them.
TEST(ResourceScript, MatchesTheDialogTemplates)
{
    std::ifstream file(TARVO_DIALOGS_RC, std::ios::binary);
    ASSERT_TRUE(file) << TARVO_DIALOGS_RC;
    std::stringstream committed;
    committed << file.rdbuf();
    EXPECT_EQ(committed.str(), tarvo::res::DialogScript())
        << "ui/res/dialogs.rc is stale: rebuild it with tarvo_make_rc ui/res/dialogs.rc";
}

TEST(ResourceScript, SpellsOutTheStylesOfTheTemplates)
{
    const std::string script = tarvo::res::DialogScript();
    for (const char* line : {
             "102 DIALOGEX 0, 0, 259, 384\nSTYLE DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | "
             "WS_CAPTION\nEXSTYLE WS_EX_APPWINDOW\nCAPTION \"Tarvo N\"\nFONT 8, \"MS Shell Dlg\", 0, 0, 1\n",
             "134 DIALOGEX 0, 0, 241, 355\nSTYLE DS_SETFONT | DS_FIXEDSYS | WS_CHILD | WS_SYSMENU\n"
             "FONT 8, \"MS Shell Dlg\", 400, 0, 1\n",
             "103 DIALOG 0, 0, 320, 200\n",
             "CONTROL \"\", 1064, \"ComboBox\", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, "
             "7, 7, 126, 55\n",
             "CONTROL \"OK\", 1, \"Button\", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP, 209, 179, 50, 14\n",
         })
        EXPECT_NE(script.find(line), std::string::npos) << line;
    EXPECT_EQ(script.find("CBS_SORT"), std::string::npos);
    EXPECT_EQ(script.find("WS_DISABLED"), std::string::npos);
}

// ---- The main dialog's start-up ----

class RecordingShell : public tarvo::ui::ShellWindow {
public:
    void SetIcons() override { calls.push_back("icons"); }
    tarvo::ui::Rect GetFrameClientRect() override
    {
        calls.push_back("frame");
        return {0, 0, 490, 575};
    }
    void CreatePage() override { calls.push_back("create"); }
    void MovePage(int x, int y, int width, int height) override
    {
        calls.push_back("move " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
    }
    void InitPage() override { calls.push_back("init"); }
    void ShowPage() override { calls.push_back("show"); }

    std::vector<std::string> calls;
};

TEST(Shell, InitDialogFitsThePageToTheFrameBeforeItsDevicesAreSetUp)
{
    RecordingShell shell;
    tarvo::ui::InitDialog(shell);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"icons", "frame", "create", "move 0,0 490x575", "init", "show"}));
}

struct IconCase {
    int width, height, iconWidth, iconHeight, x, y;
};

TEST(Shell, MinimisedIconIsCentredRoundingUp)
{
    const IconCase cases[] = {
        {160, 28, 32, 32, 64, -1},  // a minimised window's small client area: -3 / 2 truncates to -1
        {33, 33, 32, 32, 1, 1},     // (33 - 32 + 1) / 2
        {32, 32, 32, 32, 0, 0},
        {0, 0, 32, 32, -15, -15},   // truncates toward zero
        {100, 50, 48, 48, 26, 1},
    };
    for (const IconCase& c : cases) {
        const tarvo::ui::Point at = tarvo::ui::MinimisedIconPosition(c.width, c.height, c.iconWidth, c.iconHeight);
        EXPECT_EQ(at.x, c.x) << c.width << "x" << c.height;
        EXPECT_EQ(at.y, c.y) << c.width << "x" << c.height;
    }
}

}  // namespace
