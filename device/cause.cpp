// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/cause.h"

#include "device/device.h"
#include "base/text.h"

#include <string_view>

namespace tarvo::device {

namespace {

// What each command does, as the user knows it.
std::string Doing(std::string_view command)
{
    static constexpr std::pair<std::string_view, std::string_view> kDoing[] = {
        {"IICR", "reading a register"},
        {"IICRe", "reading the USB-control state"},
        {"IICW", "writing the settings word"},
        {"GPIOR", "reading the write-protect state"},
        {"GPIOW", "setting write protect"},
        {"SPIR", "reading the identify LED"},
        {"SPIW", "switching the identify LED"},
        {"VER", "reading the uCOM version"},
    };
    for (const auto& [name, doing] : kDoing) {
        if (name == command)
            return std::string(doing);
    }
    return "running " + std::string(command);
}

}  // namespace

std::string CauseText(const Failure& f)
{
    const std::string reason = f.reason.empty() ? std::string() : ": " + f.reason;
    switch (f.kind) {
    case FailureKind::None:
        return {};
    case FailureKind::Unsupported:
        return "the device is not a supported converter; nothing was sent";
    case FailureKind::NotSent:
        return "the request for " + Doing(f.command) + " could not be sent" + reason;
    case FailureKind::NoAnswer:
        return "the converter did not answer " + Doing(f.command) + " within " +
               std::to_string(kCommandTimeout.count()) + " ms";
    case FailureKind::Refused:
        return "the converter reported an error " + Doing(f.command);
    case FailureKind::WriteProtect:
        return "write protect could not be confirmed set again";
    case FailureKind::TooShort:
        return "its reports are too short for the protocol" + reason;
    case FailureKind::OpenFailed:
        return "it could not be opened" + reason;
    case FailureKind::InUse:
        return "another program is using it" + reason;
    }
    return {};
}

std::string Because(const Failure& failure)
{
    const std::string cause = CauseText(failure);
    return cause.empty() ? std::string()
                         : " (" + tarvo::text::Printable(std::string_view(cause).substr(0, 256)) + ")";
}

}  // namespace tarvo::device
