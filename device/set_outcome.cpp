// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/set_outcome.h"

#include "device/converter.h"
#include "base/text.h"

#include <cstdio>
#include <string_view>

namespace tarvo::device {

namespace {

// Pads to eight hex digits, so 0x1F prints as 0x0000001F; that is ten characters and the
// terminator, which fits the buffer.
std::string Word(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

// {old}, {new}, {now}: the words; {because}: " (cause)", or nothing without one.
struct Message {
    SetKind kind;
    std::string_view text;
};
// A new SetKind needs a row here: without one, OutcomeMessage returns an empty string. A new
// placeholder needs a branch there too, since an unknown key is dropped from the sentence.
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

// True for DryRun as well, although nothing was written then and the converter still holds the old
// word. UsbDisabled is false even when a dry run worked out the new word.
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
    // Each pass copies the plain text before a placeholder, then its value. With oldWord 0x12,
    // "({old})." gives "(", "0x00000012", and then ")." as the rest.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t open = text.find('{', i);
        // Without an opening brace, close becomes npos too, so the one test below covers both that
        // and a brace left unclosed; the rest is then copied as it stands.
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        // For "protect-lost", `written` tells the two ways there apart: ApplySettings leaves it
        // false when the word needed no change and only write protect was found released.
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
        // Continues in the template, not in what was inserted, so braces inside a cause are
        // printed and not expanded.
        i = close + 1;
    }
    return out;
}

}  // namespace tarvo::device
