// SPDX-License-Identifier: GPL-3.0-or-later
// A virtual converter served inside the process for --demo: a private socket
// in an owner-only temporary directory, listed in TARVO_VIRTUAL_DEVICES.
#pragma once

#include "sim/virtual_converter.h"

#include <string>

namespace tarvo::app {

class DemoConverter {
public:
    DemoConverter();
    ~DemoConverter();  // unplugs the converter and removes its socket and directory
    DemoConverter(const DemoConverter&) = delete;
    DemoConverter& operator=(const DemoConverter&) = delete;

    // Serves the converter and points this process's device list at it (the
    // variable is replaced, so only the demo converter is listed besides real
    // ones). False, with `error` set, when the socket cannot be made.
    bool Start(std::string* error);
    const std::string& SocketPath() const { return m_path; }

private:
    std::string m_directory;
    std::string m_path;
    tarvo::sim::VirtualConverter m_converter;
};

}  // namespace tarvo::app
