// SPDX-License-Identifier: GPL-3.0-or-later
// The provider's converters are the ones every serving front end shares.
#pragma once

#include "device/serving.h"

namespace tarvo::ember {
using tarvo::device::ConverterEvent;
using tarvo::device::Converters;
using tarvo::device::Reading;
}  // namespace tarvo::ember
