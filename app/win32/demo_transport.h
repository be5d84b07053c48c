// SPDX-License-Identifier: GPL-3.0-or-later
// The converter that --demo lists on Windows: the firmware model inside the
// process, behind the same transport interface as a real converter.
#pragma once

#include "hid/hid.h"

#include <memory>

namespace tarvo::app {

std::shared_ptr<tarvo::hid::Transport> MakeDemoTransport();

}  // namespace tarvo::app
