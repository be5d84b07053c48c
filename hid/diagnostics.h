// SPDX-License-Identifier: GPL-3.0-or-later
// Where the HID layer says what it refused (a bad info packet, a node it cannot
// read) when no caller is there to take an error. One line per call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo::hid {

using DiagnosticSink = std::function<void(std::string_view line)>;

// Replaces the sink (stderr by default); an empty sink silences the layer.
// Returns the previous sink. Not for use while another thread reports.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

void Diagnose(std::string_view line);

}  // namespace tarvo::hid
