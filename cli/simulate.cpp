// SPDX-License-Identifier: GPL-3.0-or-later
// `simulate`: a virtual converter served on a socket, and what happens to it.
#include "cli/commands.h"
#include "cli/errors.h"

#include "device/protocol.h"
#include "sim/virtual_converter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <pthread.h>

namespace tarvo::cli {

namespace {

namespace proto = tarvo::protocol;
using tarvo::sim::FaultKind;

struct FaultName {
    const char* name;
    FaultKind kind;
};
constexpr FaultName kFaults[] = {
    {"no-answer", FaultKind::NoAnswer},       {"late-answer", FaultKind::LateAnswer},
    {"wrong-seqno", FaultKind::WrongSeqno},   {"error-flag", FaultKind::ErrorFlag},
    {"short-report", FaultKind::ShortReport}, {"unplug", FaultKind::Unplug},
};

// KIND[:COMMAND][@N[+]]: @N is the Nth matching request only, @N+ that one and
// every one after it; without it, every matching request.
tarvo::sim::Fault ParseFault(const std::string& text)
{
    const std::size_t at = text.find('@');
    const std::string head = text.substr(0, at);
    const std::size_t colon = head.find(':');
    const std::string kind = head.substr(0, colon);
    tarvo::sim::Fault fault;
    fault.count = -1;  // every matching request, for as long as it serves
    bool known = false;
    for (const FaultName& f : kFaults) {
        if (kind == f.name) {
            fault.kind = f.kind;
            known = true;
        }
    }
    if (!known) {
        std::string names;
        for (const FaultName& f : kFaults)
            names += std::string(names.empty() ? "" : ", ") + f.name;
        throw Error(kExitUsage, "unknown fault " + Quote(kind) + "; valid: " + names);
    }
    if (colon != std::string::npos)
        fault.command = static_cast<uint8_t>(ParseNumber(head.substr(colon + 1), 0xFF, "fault command"));
    if (at != std::string::npos) {
        std::string nth = text.substr(at + 1);
        const bool onwards = !nth.empty() && nth.back() == '+';
        if (onwards)
            nth.pop_back();
        const uint32_t n = ParseNumber(nth, 1000000, "fault request number");
        if (n == 0)
            throw Error(kExitUsage, "fault request number " + Quote(nth) + ": requests count from 1");
        fault.skip = static_cast<int>(n - 1);
        fault.count = onwards ? -1 : 1;
    }
    return fault;
}

// Prints one line at once; the serving thread and the main thread both print.
void Say(const std::string& line)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::cout << line << std::endl;
}

}  // namespace

int CmdSimulate(const SimulateOptions& o)
{
    tarvo::sim::Identity identity;
    tarvo::sim::State state;
    if (o.switchPosition)
        state.usbCtrl = static_cast<uint8_t>(ParseNumber(*o.switchPosition, 0xFF, "switch"));
    if (o.settings)
        state.settings = ParseWord(*o.settings);
    if (o.firmware)
        state.firmwareVersion = ParseNumber(*o.firmware, 0xFFFFFFFF, "firmware register");
    if (o.ucom)
        state.ucomVersion = ParseNumber(*o.ucom, 0xFFFFFFFF, "uCOM version");
    if (o.serial)
        identity.serial = *o.serial;
    if (o.noSerial)
        identity.serial.reset();
    if (o.port)
        identity.port = *o.port;
    if (o.vendorId)
        identity.vendorId = static_cast<uint16_t>(ParseNumber(*o.vendorId, 0xFFFF, "vendor id"));
    if (o.productId)
        identity.productId = static_cast<uint16_t>(ParseNumber(*o.productId, 0xFFFF, "product id"));
    std::vector<tarvo::sim::Fault> faults;
    for (const std::string& f : o.faults)
        faults.push_back(ParseFault(f));

    // Declared before the converter: its serving thread uses them until it is joined.
    std::mutex lock;
    tarvo::sim::State last = state;

    // SIGUSR2 asks how many requests came in (a watcher's idle cost, say);
    // blocked before the serving threads start, so that only sigwait takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::atomic<uint64_t> requests{0};

    tarvo::sim::VirtualConverter converter(identity, state);
    for (const auto& f : faults)
        converter.InjectFault(f);
    if (o.latencyUs)
        converter.SetLatency(std::chrono::microseconds(*o.latencyUs));
    const bool locked = o.locked;
    converter.SetObserver([&](const std::vector<uint8_t>& request, const tarvo::sim::State& after) {
        std::lock_guard<std::mutex> guard(lock);
        ++requests;
        tarvo::sim::State now = after;
        const uint8_t command = request.size() > proto::kOffCommand ? request[proto::kOffCommand] : 0;
        if (locked && command == proto::kCmdGpioWrite && !(now.gpioSecond & proto::kWriteProtectBit)) {
            // The release did not take: write protect stays set for the write that follows.
            now.gpioSecond |= proto::kWriteProtectBit;
            converter.Update([](tarvo::sim::State& s) { s.gpioSecond |= proto::kWriteProtectBit; });
            Say("Write protect held (locked)");
        }
        if ((now.ledRegister ^ last.ledRegister) & proto::kLedBlinkBit)
            Say((now.ledRegister & proto::kLedBlinkBit) ? "LED on" : "LED off");
        if ((now.gpioSecond ^ last.gpioSecond) & proto::kWriteProtectBit)
            Say((now.gpioSecond & proto::kWriteProtectBit) ? "Write protect set" : "Write protect released");
        if (command == proto::kCmdI2cWrite && request.size() >= proto::kOffI2cData + 4) {
            const uint32_t word = proto::DecodeI2cRequest(request).data;
            if (now.settings == word)
                Say("Settings word written: " + FormatWord(word));
            else
                Say("Settings word " + FormatWord(word) + " refused: write protect is set");
        }
        last = now;
    });

    std::string error;
    if (!converter.Listen(o.socket, &error))
        throw Error(kExitFailed, "cannot serve on " + Quote(o.socket) + ": " + error);
    const auto identityNow = converter.GetIdentity();
    Say("Serving a virtual converter on " + Printable(o.socket) + " (serial " +
        (identityNow.serial ? Printable(*identityNow.serial) : std::string("none")) + ", USB-control byte " +
        std::to_string(state.usbCtrl) + ", settings " + FormatWord(state.settings) + ")" +
        (locked ? ", write protect locked" : ""));

    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);  // a dropped session: stop serving and remove the socket
    int sig = 0;
    while (sigwait(&stop, &sig) != 0 || sig == SIGUSR2) {
        if (sig == SIGUSR2)
            Say("Requests received: " + std::to_string(requests.load()));
        sig = 0;
    }
    converter.Stop();
    Say("Stopped");
    return kExitOk;
}

}  // namespace tarvo::cli
