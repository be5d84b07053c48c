// SPDX-License-Identifier: GPL-3.0-or-later
// Changing settings as every front end must, in one place: USB control checked,
// the word read, only the named settings merged into it, nothing sent when it
// would not change, otherwise the verified write; and one outcome, worded once.
#pragma once

#include "device/set_outcome.h"

#include <cstddef>
#include <utility>
#include <vector>

class CDevice;

namespace tarvo::device {

// Setting index (in tarvo::settings::kSettings) -> row of its option table.
using SettingChanges = std::vector<std::pair<std::size_t, int>>;

// Runs the set flow on an open converter. Never throws for the converter's sake.
SetOutcome ApplySettings(CDevice& device, const SettingChanges& changes, bool dryRun = false);

}  // namespace tarvo::device
