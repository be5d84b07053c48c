// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the dialog templates as a resource script:
//   tarvo_make_rc ui/res/dialogs.rc
// (run by hand after changing ui/res/dialogs.cpp; the result is committed).
#include "ui/res/dialog_script.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvo_make_rc <output file>\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << tarvo::res::DialogScript();
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
