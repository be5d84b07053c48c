// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/set_flow.h"

#include "device/converter.h"
#include "device/device.h"
#include "device/protocol.h"
#include "device/verified_write.h"
#include "base/text.h"
#include "settings/settings.h"

#include <cstdio>
#include <string_view>

namespace tarvo::device {

namespace {

std::string Cause(const CDevice& device)
{
    return CauseText(device.LastFailure());
}

enum class Protect { WasSet, SetAgain, NotConfirmed };

// Write protect as the converter reports it, set again where it is released.
// A state that cannot be read is taken as set: nothing suggests otherwise.
Protect SetWriteProtectAgain(CDevice& device)
{
    uint32_t first = 0, second = 0;
    if (!device.GPIOR(first, second) || (second & protocol::kWriteProtectBit) != 0)
        return Protect::WasSet;
    device.GPIOW(first, second | protocol::kWriteProtectBit);
    uint32_t nowFirst = 0, nowSecond = 0;
    if (device.GPIOR(nowFirst, nowSecond) && (nowSecond & protocol::kWriteProtectBit) != 0)
        return Protect::SetAgain;
    return Protect::NotConfirmed;
}

}  // namespace

SetOutcome ApplySettings(CDevice& device, const SettingChanges& changes, bool dryRun)
{
    SetOutcome o;
    device.ClearFailure();
    bool enabled = false;
    uint8_t usb = 0;
    if (!device.GetUsbCtrlMode(enabled, &usb)) {
        o.kind = SetKind::UsbStateUnreadable;
        o.cause = Cause(device);
        return o;
    }
    o.usbState = usb;
    // Only the named settings' bits change: a field holding a pattern without
    // an entry, and bit 10, stay as read.
    const auto merged = [&changes](uint32_t word) {
        for (const auto& [setting, row] : changes) {
            const auto& s = tarvo::settings::kSettings.at(setting);
            word = MergeSettingItem(word, s.items, s.count, row);
        }
        return word;
    };
    if (!enabled) {
        o.kind = SetKind::UsbDisabled;
        // A dry run still shows what the change would be; nothing is written either way.
        if (dryRun && device.ReadSettings(o.oldWord)) {
            o.read = true;
            o.newWord = merged(o.oldWord);
        }
        return o;
    }
    if (!device.ReadSettings(o.oldWord)) {
        o.kind = SetKind::ReadFailed;
        o.cause = Cause(device);
        return o;
    }
    o.read = true;
    o.newWord = merged(o.oldWord);
    // Nothing to write. A write whose restore went unconfirmed may have left
    // write protect released, and nothing else would ever set it again.
    if (o.newWord == o.oldWord) {
        o.kind = SetKind::NoChange;
        if (!dryRun) {
            switch (SetWriteProtectAgain(device)) {
            case Protect::WasSet: break;
            case Protect::SetAgain: o.protectSetAgain = true; break;
            case Protect::NotConfirmed:
                o.kind = SetKind::ProtectNotRestored;
                o.nowWord = o.oldWord;
                o.nowKnown = true;
                break;
            }
        }
        return o;
    }
    if (dryRun) {
        o.kind = SetKind::DryRun;
        return o;
    }

    SetOutcome w = WriteSettingsVerified(device, o.oldWord, o.newWord);
    w.usbState = o.usbState;
    return w;
}

}  // namespace tarvo::device
