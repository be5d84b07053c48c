// As input_report_fuzz, with a close and reopen among the operations: the
// reader must end whatever it was given and start afresh, and the reports
// still queued must not reach the device opened again. A reopen starts and
// ends the reader thread, which costs as much as a hundred commands; this
// target has it to itself so that the other runs at the speed of commands.
#include "fuzz/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    tarvo::fuzz::Converter& converter = tarvo::fuzz::ConverterFor(data[0]);
    converter.feed.Begin(data + 1, size - 1);
    const int operations = 1 + converter.feed.Operation(3);
    for (int i = 0; i < operations; ++i) {
        // One operation in eleven.
        const int choice = converter.feed.Operation(tarvo::fuzz::kOperations);
        if (choice == tarvo::fuzz::kOperations)
            tarvo::fuzz::Reopen(*converter.device);
        else
            tarvo::fuzz::Run(*converter.device, choice);
    }
    converter.feed.End();
    return 0;
}
