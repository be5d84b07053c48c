// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a settings word as every front end must: under the write-protect
// sequence, then reading it back, so that what the user hears is what the
// converter holds.
#pragma once

#include "device/set_outcome.h"

#include <cstdint>

class CDevice;

namespace tarvo::device {

// Writes `next` over `current` (the word just read from the open converter) and
// reads it back. The converter must be open and USB control enabled. The
// outcome's kind is one of the write's (Written to ReadBackMismatch); its cause
// is the converter's last failure in words, where one explains it.
SetOutcome WriteSettingsVerified(CDevice& device, uint32_t current, uint32_t next);

}  // namespace tarvo::device
