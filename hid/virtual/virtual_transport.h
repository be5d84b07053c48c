// SPDX-License-Identifier: GPL-3.0-or-later
// Virtual converters: SOCK_SEQPACKET Unix sockets that send an info packet on
// connect, then carry one report per packet in each direction.
#pragma once

#include "hid/hid.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::hid {

class VirtualTransport : public Transport {
public:
    // How long a server may take to send its info packet before it is left out.
    static constexpr std::chrono::milliseconds kInfoTimeout{1000};
    // An info packet larger than this is refused (a descriptor is at most a few KiB).
    static constexpr std::size_t kMaxInfoPacket = 64 * 1024;

    // Paths taken from the environment at most; the rest are left out with a diagnostic.
    static constexpr std::size_t kMaxPaths = 32;

    // `otherUsersAllowed`: socket paths whose server may run as another user.
    explicit VirtualTransport(std::vector<std::string> socketPaths, std::vector<std::string> otherUsersAllowed = {});

    // The socket paths in TARVO_VIRTUAL_DEVICES, ':'-separated, in order; empty
    // items skipped; at most kMaxPaths.
    static std::vector<std::string> PathsFromEnvironment();
    static std::vector<std::string> ParsePathList(const std::string& list);
    // A transport over the paths in TARVO_VIRTUAL_DEVICES; those also named in
    // TARVO_VIRTUAL_OTHER_USERS may be served by another user.
    static VirtualTransport FromEnvironment();

    const std::vector<std::string>& Paths() const { return m_paths; }

    // The file beside a converter's socket that the program using it holds a
    // lock on; its server makes it.
    static std::string UseLockPath(const std::string& socketPath) { return socketPath + ".use"; }

    std::vector<DeviceInfo> Enumerate() override;
    OpenResult Open(const std::string& path) override;
    bool ListsWhatTheUserNamed() const override { return true; }

    // Opens an already-connected SOCK_SEQPACKET socket (one end of a socketpair
    // served in-process); takes ownership of `fd` whatever the outcome. `name`
    // stands for the path in messages.
    static OpenResult Adopt(int fd, const std::string& name);

private:
    bool OtherUserAllowed(const std::string& path) const;

    std::vector<std::string> m_paths;
    std::vector<std::string> m_otherUsersAllowed;
};

// Parses an info packet; nullopt with `error` set when it is unusable. `path` is
// stored in the record. Exposed for tests and fuzzing.
std::optional<DeviceInfo> ParseInfoPacket(const std::string& path, const std::string& packet, std::string* error);

// An info packet's fields as the server sent them (the serial uncut, the
// descriptor's bytes), for a bridge that offers the converter on another bus.
struct InfoFields {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::optional<std::string> serial;  // UTF-8
    std::string port;                   // empty when the packet names none
    std::vector<uint8_t> reportDescriptor;
};
std::optional<InfoFields> ParseInfoFields(const std::string& packet, std::string* error);

// Receives a server's info packet on a connected socket, waiting at most kInfoTimeout.
bool ReceiveInfoPacket(int fd, std::string* packet, std::string* error);

}  // namespace tarvo::hid
