// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/verified_write.h"

#include "device/device.h"

namespace tarvo::device {

VerifiedWrite WriteSettingsVerified(CDevice& device, uint32_t current, uint32_t next)
{
    VerifiedWrite w;
    if (!device.WriteSettings(next)) {
        // The answer may be what was lost, not the write: ask the converter.
        w.cause = device.LastErrorLine();
        uint32_t now = 0;
        if (device.WentAway() || !device.ReadSettings(now)) {
            w.result = VerifiedWrite::Result::Unknown;
            return w;
        }
        w.now = now;
        w.result = now == current ? VerifiedWrite::Result::Unchanged
                   : now == next  ? VerifiedWrite::Result::Unconfirmed
                                  : VerifiedWrite::Result::Other;
        // The word took; what is left unconfirmed is the write protect.
        if (now == next && device.LastFailure().kind == FailureKind::WriteProtect)
            w.result = VerifiedWrite::Result::ProtectNotRestored;
        return w;
    }
    uint32_t back = 0;
    if (!device.ReadSettings(back)) {
        w.cause = device.LastErrorLine();
        w.result = VerifiedWrite::Result::ReadBackFailed;
        return w;
    }
    w.now = back;
    w.result = back == next ? VerifiedWrite::Result::Confirmed : VerifiedWrite::Result::ReadBackMismatch;
    return w;
}

}  // namespace tarvo::device
