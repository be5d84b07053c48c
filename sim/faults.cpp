// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/faults.h"

#include "device/protocol.h"

#include <algorithm>

namespace tarvo::sim {

namespace p = tarvo::protocol;

namespace {

// Unsolicited reports carry this seqno unless told to echo, so that no command
// takes them for its own.
constexpr uint8_t kUnsolicitedSeqno = 0xEE;
constexpr uint8_t kErrorFlagValue = 0x01;
// What an unsolicited report carries after its header, from byte 4 on (as a
// converter's was seen to): a GPIOR that took it would read 0xefbeadde, 0xfffffffe.
constexpr uint8_t kGarbage[] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFE, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> UnsolicitedReport(const Fault& fault, std::size_t length, uint8_t seqno, bool garbage)
{
    std::vector<uint8_t> report(std::max(length, p::kFrameSize), 0);
    if (garbage)
        for (std::size_t i = p::kOffSeqno + 1; i < report.size(); ++i)
            report[i] = kGarbage[(i + 4) % sizeof(kGarbage)];
    p::EncodeHeader(report, {fault.responseId, fault.echoSeqno ? seqno : kUnsolicitedSeqno});
    report.resize(length);
    return report;
}

}  // namespace

std::optional<Fault> TakeFault(std::vector<Fault>& faults, uint8_t command)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->command && *it->command != command)
            continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        Fault taken = *it;
        if (it->count > 0 && --it->count == 0)
            faults.erase(it);
        return taken;
    }
    return std::nullopt;
}

Delivery Deliver(const std::optional<Fault>& fault, std::vector<uint8_t> answer, uint8_t seqno)
{
    Delivery delivery;
    if (!fault) {
        delivery.now.push_back(std::move(answer));
        return delivery;
    }
    const std::size_t length = answer.size();
    switch (fault->kind) {
    case FaultKind::NoAnswer:
        break;
    case FaultKind::LateAnswer:
        delivery.late = std::move(answer);
        delivery.delay = fault->delay;
        break;
    case FaultKind::WrongSeqno:
        // Far from the request's seqno, so that a late one is never the seqno
        // the next command carries.
        if (length > p::kOffSeqno)
            answer[p::kOffSeqno] = static_cast<uint8_t>(answer[p::kOffSeqno] ^ 0x80);
        delivery.now.push_back(std::move(answer));
        break;
    case FaultKind::ErrorFlag:
        if (length > p::kOffErrorFlag)
            answer[p::kOffErrorFlag] = kErrorFlagValue;
        delivery.now.push_back(std::move(answer));
        break;
    case FaultKind::Unsolicited:
        delivery.now.push_back(UnsolicitedReport(*fault, length, seqno, false));
        delivery.now.push_back(std::move(answer));
        break;
    case FaultKind::UnsolicitedAfter:
        delivery.now.push_back(std::move(answer));
        delivery.now.push_back(UnsolicitedReport(*fault, length, seqno, true));
        break;
    case FaultKind::ShortReport:
        answer.resize(std::min(length, fault->length));
        delivery.now.push_back(std::move(answer));
        break;
    case FaultKind::Unplug:
        delivery.unplug = true;
        break;
    }
    return delivery;
}

}  // namespace tarvo::sim
