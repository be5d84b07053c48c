// SPDX-License-Identifier: GPL-3.0-or-later
// As input_report_fuzz, with a close and reopen among the operations: the
// reader must end whatever it was given and the device start afresh. A reopen
// starts and ends the reader thread, which costs as much as a hundred
// commands; this target has it to itself so that the other runs at the speed
// of commands.
#include "fuzz/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // One operation in eleven is a reopen.
    tarvo::fuzz::Play(data, size, tarvo::fuzz::kOperations, [](CDevice& device, int choice) {
        if (choice == tarvo::fuzz::kOperations)
            tarvo::fuzz::Reopen(device);
        else
            tarvo::fuzz::Run(device, choice);
    });
    return 0;
}
