// The device's reader and commands fed input reports of any bytes and any
// length, some before each answer, with read errors and unplugs among them:
// nothing may crash, overrun, hang or deadlock. Each input drives one to four
// operations on one open converter (feed.h).
#include "fuzz/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    tarvo::fuzz::Converter& converter = tarvo::fuzz::ConverterFor(data[0]);
    converter.feed.Begin(data + 1, size - 1);
    const int operations = 1 + converter.feed.Operation(3);
    for (int i = 0; i < operations; ++i)
        tarvo::fuzz::Run(*converter.device, converter.feed.Operation(tarvo::fuzz::kOperations - 1));
    converter.feed.End();
    return 0;
}
