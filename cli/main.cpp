// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli.h"

// Run's return value becomes the exit status the shell sees.
int main(int argc, char** argv)
{
    return tarvo::cli::Run(argc, argv);
}
