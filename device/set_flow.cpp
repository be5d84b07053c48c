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

std::string Word(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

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

// {old}, {new}, {now}: the words; {because}: " (cause)", or nothing without one.
struct Message {
    SetKind kind;
    std::string_view text;
};
constexpr Message kMessages[] = {
    {SetKind::Written, "Succeeded to write settings."},
    {SetKind::Unconfirmed, "the converter did not confirm the write{because}; reading back shows it holds {new}"},
    {SetKind::ProtectNotRestored, "{protect-lost}"},
    {SetKind::NoChange, "No change: the converter already holds these settings ({old}).{protect}"},
    {SetKind::DryRun, "Dry run: nothing written."},
    {SetKind::UsbStateUnreadable, "could not read the USB-control state; nothing was written{because}"},
    {SetKind::UsbDisabled, "{usb-disabled}"},
    {SetKind::ReadFailed, "could not read the settings; nothing was written{because}"},
    {SetKind::WriteFailed, "Failed to write settings.{because} The converter still holds {old}."},
    {SetKind::WriteFailedUnknown,
     "Failed to write settings.{because} What the converter holds now could not be read back."},
    {SetKind::WriteLeftOther, "the write was not confirmed{because}, and the converter now holds {now}, neither the "
                              "old {old} nor the new {new}"},
    {SetKind::ReadBackFailed, "wrote {new} but could not read the settings back{because}"},
    {SetKind::ReadBackMismatch, "verification failed: wrote {new} but read back {now}{because}"},
};

}  // namespace

bool HoldsWanted(SetKind kind)
{
    return kind == SetKind::Written || kind == SetKind::Unconfirmed || kind == SetKind::ProtectNotRestored ||
           kind == SetKind::NoChange || kind == SetKind::DryRun;
}

std::string OutcomeMessage(const SetOutcome& o)
{
    std::string_view text;
    for (const Message& m : kMessages) {
        if (m.kind == o.kind)
            text = m.text;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t open = text.find('{', i);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        const std::string_view key = text.substr(open + 1, close - open - 1);
        if (key == "old")
            out += Word(o.oldWord);
        else if (key == "new")
            out += Word(o.newWord);
        else if (key == "now")
            out += Word(o.nowWord);
        else if (key == "because")
            out += o.cause.empty() ? std::string() : " (" + o.cause + ")";
        else if (key == "protect-lost")
            out += o.written ? "wrote " + Word(o.newWord) +
                                   " and read it back, but write protect could not be confirmed set again; setting "
                                   "the same settings once more sets it"
                             : std::string("write protect was found released and could not be confirmed set again");
        else if (key == "protect")
            out += o.protectSetAgain ? " Write protect was found released and is set again." : "";
        else if (key == "usb-disabled")
            out += tarvo::text::WideToUtf8(kUsbCtrlDisabledText);
        i = close + 1;
    }
    return out;
}

SetOutcome ApplySettings(CDevice& device, const SettingChanges& changes, bool dryRun)
{
    SetOutcome o;
    device.ClearFailure();
    bool enabled = false;
    if (!device.GetUsbCtrlMode(enabled)) {
        o.kind = SetKind::UsbStateUnreadable;
        o.cause = Cause(device);
        return o;
    }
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

    device.ClearFailure();
    o.written = true;
    const VerifiedWrite w = WriteSettingsVerified(device, o.oldWord, o.newWord);
    // Whatever failed during the write and the read-back (a write-protect read
    // that went unanswered, say) is what explains the outcome.
    o.cause = Cause(device);
    o.nowWord = w.now;
    switch (w.result) {
    case VerifiedWrite::Result::Confirmed:
        o.kind = SetKind::Written;
        o.confirmed = true;
        o.nowKnown = true;
        o.cause.clear();
        break;
    case VerifiedWrite::Result::Unconfirmed:
        o.kind = SetKind::Unconfirmed;
        o.nowKnown = true;
        break;
    case VerifiedWrite::Result::ProtectNotRestored:
        o.kind = SetKind::ProtectNotRestored;
        o.nowKnown = true;
        break;
    case VerifiedWrite::Result::Unchanged:
        o.kind = SetKind::WriteFailed;
        o.nowKnown = true;
        break;
    case VerifiedWrite::Result::Unknown:
        o.kind = SetKind::WriteFailedUnknown;
        break;
    case VerifiedWrite::Result::Other:
        o.kind = SetKind::WriteLeftOther;
        o.nowKnown = true;
        break;
    case VerifiedWrite::Result::ReadBackFailed:
        o.kind = SetKind::ReadBackFailed;
        o.confirmed = true;
        break;
    case VerifiedWrite::Result::ReadBackMismatch:
        o.kind = SetKind::ReadBackMismatch;
        o.confirmed = true;
        o.nowKnown = true;
        break;
    }
    return o;
}

}  // namespace tarvo::device
