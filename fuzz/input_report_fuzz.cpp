// SPDX-License-Identifier: GPL-3.0-or-later
// The device's reader and commands fed input reports of any bytes and any
// length, some before each answer, with read errors and unplugs among them:
// nothing may crash, overrun, hang or deadlock. Each input drives one to four
// operations on one open converter (feed.h).
#include "fuzz/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    tarvo::fuzz::Play(data, size, tarvo::fuzz::kOperations - 1, tarvo::fuzz::Run);
    return 0;
}
