// SPDX-License-Identifier: GPL-3.0-or-later
// What the HID access services offer every backend's caller: the interfaces
// present, and a connection that carries one report per write and per read.
#pragma once

#include "tarvo/release.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::hid {

// The longest serial number a converter reports; every transport cuts to it.
inline constexpr std::size_t kMaxSerialChars = TARVO_MAX_SERIAL_CHARS;

// One HID interface present now.
struct DeviceInfo {
    std::string path;                 // what Transport::Open takes (a hidraw node, a socket path)
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::wstring serial;              // at most kMaxSerialChars; empty when the device has none
    uint16_t inputReportLength = 0;   // largest input report plus the report-ID byte
    uint16_t outputReportLength = 0;  // largest output report plus the report-ID byte
    // Where it is plugged in, stable while the indices shift: on Linux the USB
    // port path from sysfs ("1-2.3"), on Windows the device's location path; a
    // virtual converter's own word for it. Empty when unknown.
    std::string port;
};

enum class ReadStatus {
    Ok,            // one report is in the buffer
    Cancelled,     // Cancel() was called; every later read returns this at once
    Disconnected,  // the device went away
    Error,         // the read failed; a later one may succeed
};

struct ReadResult {
    ReadStatus status = ReadStatus::Error;
    std::size_t length = 0;  // bytes stored, report-ID byte included; only with Ok
};

// Whether a program has the interface to itself (Connection::Lock).
enum class LockStatus {
    Held,   // this connection holds it, or the backend has nothing to hold
    InUse,  // another program held it for the whole wait
};

struct LockResult {
    LockStatus status = LockStatus::Held;
    // With InUse, who holds it where the system tells ("pid 4242, tarvonctl");
    // empty where it does not.
    std::string holder;
};

// Every open handle of an interface receives every input report, so two
// programs talking to one converter would take each other's answers. One
// program at a time holds it, from Lock until the connection is destroyed;
// the system lets go when the holder dies, however it dies.
inline constexpr std::chrono::milliseconds kLockRetryPause{20};

// An open interface: a write handle and a read handle, as one object.
// Write and Read may run on different threads; Cancel from any thread.
class Connection {
public:
    virtual ~Connection() = default;  // closes both handles; join any reader first

    // Sends one output report as it stands: byte 0 is the report ID (0 when the
    // device numbers none). Returns false when it could not be sent.
    virtual bool Write(std::span<const uint8_t> report) = 0;
    // Why the last Write failed, in the system's words ("No such device"); may be empty.
    virtual std::string LastWriteError() const { return {}; }

    // Blocks until one input report arrives and stores it with byte 0 the report
    // ID (0 for a device without numbered reports). A report longer than the
    // buffer is cut to it. Returns Cancelled at once, without touching the
    // handle, once Cancel() has been called.
    virtual ReadResult Read(std::span<uint8_t> buffer) = 0;

    // Wakes a blocked Read and makes every later Read return Cancelled. Never
    // closes a descriptor, so no read can start on a reused one.
    virtual void Cancel() = 0;

    // Takes the interface for this program, waiting up to `wait` for another
    // holder to let go; then drops the input reports that came for the holder
    // before. Call once, before the first Write and Read. A backend whose
    // interfaces no other program can reach holds nothing and says Held.
    virtual LockResult Lock(std::chrono::milliseconds wait)
    {
        (void)wait;
        return {};
    }

    // Tells programs watching the interface that this one may have changed what
    // the device holds, so that they read it again once it is let go (a read
    // alone is never told: two watchers would read after each other for ever).
    // A backend with no such signal does nothing; a failure only costs them the wait
    // for their next poll.
    virtual void Changed() {}
};

struct OpenResult {
    std::unique_ptr<Connection> connection;  // empty on failure
    std::string error;                       // why, naming the path and the cause
    // Who answered at the path, when the backend can tell: the caller compares
    // it with what enumeration listed (a node can change hands in between).
    std::optional<DeviceInfo> device = std::nullopt;
};

// One way of reaching HID interfaces (hidraw, virtual converters, Windows HID).
class Transport {
public:
    virtual ~Transport() = default;

    // The interfaces present now, in the order the system reports them. An
    // interface whose identity or report lengths cannot be had is left out silently.
    virtual std::vector<DeviceInfo> Enumerate() = 0;

    // Opens the write handle, then the read handle. Both or neither.
    virtual OpenResult Open(const std::string& path) = 0;

    // Whether each interface it lists was named by the user (a virtual
    // converter's socket), so that one left out deserves a word; a system's
    // bus lists every HID device, most of them no converter.
    virtual bool ListsWhatTheUserNamed() const { return false; }
};

// The transports of this platform, real devices first, then virtual converters.
std::vector<std::shared_ptr<Transport>> PlatformTransports();

// Tells when interfaces may have come or gone, so that a watcher enumerates
// again only then (and now and then, for what the system does not announce).
class ChangeWatch {
public:
    virtual ~ChangeWatch() = default;
    // Returns true as soon as the system announces a change, false when `timeout`
    // passed without one. Announcements are drained, not interpreted.
    virtual bool Wait(std::chrono::milliseconds timeout) = 0;
};

// This platform's announcements of HID interfaces arriving and leaving (udev's
// monitor on Linux); one that only waits where there are none.
std::unique_ptr<ChangeWatch> PlatformChangeWatch();

}  // namespace tarvo::hid
