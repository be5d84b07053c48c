// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/verified_write.h"

#include "device/cause.h"
#include "device/device.h"

namespace tarvo::device {

SetOutcome WriteSettingsVerified(CDevice& device, uint32_t current, uint32_t next)
{
    SetOutcome w;
    w.read = true;
    w.oldWord = current;
    w.newWord = next;
    w.written = true;
    device.ClearFailure();
    if (!device.WriteSettings(next)) {
        // What failed in the write (a write-protect read that went unanswered,
        // say) explains the outcome; the message says when the read after it failed.
        w.cause = CauseText(device.LastFailure());
        const bool protectLost = device.LastFailure().kind == FailureKind::WriteProtect;
        // The answer may be what was lost, not the write: ask the converter.
        uint32_t now = 0;
        if (device.WentAway() || !device.ReadSettings(now)) {
            w.kind = SetKind::WriteFailedUnknown;
            return w;
        }
        w.nowWord = now;
        w.nowKnown = true;
        w.kind = now == current ? SetKind::WriteFailed
                 : now == next  ? SetKind::Unconfirmed
                                : SetKind::WriteLeftOther;
        // The word took; what is left unconfirmed is the write protect.
        if (now == next && protectLost)
            w.kind = SetKind::ProtectNotRestored;
        return w;
    }
    w.confirmed = true;
    uint32_t back = 0;
    if (!device.ReadSettings(back)) {
        w.cause = CauseText(device.LastFailure());
        w.kind = SetKind::ReadBackFailed;
        return w;
    }
    w.nowWord = back;
    w.nowKnown = true;
    w.kind = back == next ? SetKind::Written : SetKind::ReadBackMismatch;
    if (w.kind == SetKind::ReadBackMismatch)
        w.cause = CauseText(device.LastFailure());
    return w;
}

}  // namespace tarvo::device
