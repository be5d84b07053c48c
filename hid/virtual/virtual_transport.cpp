// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/virtual/virtual_transport.h"

#include "hid/diagnostics.h"
#include "hid/file_lock.h"
#include "hid/report_descriptor.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo::hid {

namespace {

constexpr std::size_t kMaxPortBytes = 256;
// A write waits this long for room in the socket before it counts as failed.
constexpr int kWriteTimeoutMs = 1000;

std::string ErrnoText(int err)
{
    return std::strerror(err);
}

std::string Prefix(const std::string& path)
{
    return "virtual converter " + path + ": ";
}

// A connected, non-blocking SOCK_SEQPACKET socket, or -1 with `error` set.
// The server must run as this user unless `otherUserAllowed`: a socket in a
// shared folder could otherwise pose as a converter and collect its settings.
int ConnectSocket(const std::string& path, bool otherUserAllowed, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *error = "socket path is empty or too long";
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = "cannot create a socket (" + ErrnoText(errno) + ")";
        return -1;
    }
    // A Unix-socket connect never waits for the server: it succeeds while the
    // backlog has room and fails with EAGAIN otherwise.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        *error = "cannot connect (" + ErrnoText(errno) + ")";
        close(fd);
        return -1;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        *error = "cannot tell who serves it (" + ErrnoText(errno) + ")";
        close(fd);
        return -1;
    }
    if (peer.uid != geteuid() && !otherUserAllowed) {
        *error = "served by uid " + std::to_string(peer.uid) + ", not by this user (uid " +
                 std::to_string(geteuid()) + "); list it in TARVO_VIRTUAL_OTHER_USERS to trust it";
        close(fd);
        return -1;
    }
    return fd;
}

enum class InfoStep { Pending, Received, Failed };

// One attempt at the info packet on a socket that poll found with `revents`.
InfoStep ReceiveInfoOnce(int fd, short revents, std::string* packet, std::string* error)
{
    // Left uninitialised: zeroing 64 KiB for every converter opened or listed
    // was most of tarvonctl's own processor time with sixteen of them.
    const std::unique_ptr<char[]> buffer(new char[VirtualTransport::kMaxInfoPacket]);
    const ssize_t n = recv(fd, buffer.get(), VirtualTransport::kMaxInfoPacket, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return InfoStep::Pending;
        *error = "cannot receive the info packet (" + ErrnoText(errno) + ")";
        return InfoStep::Failed;
    }
    if (n == 0) {
        *error = (revents & POLLHUP) ? "closed before sending an info packet" : "empty info packet";
        return InfoStep::Failed;
    }
    if (static_cast<std::size_t>(n) > VirtualTransport::kMaxInfoPacket) {
        *error = "info packet of " + std::to_string(n) + " bytes is larger than " +
                 std::to_string(VirtualTransport::kMaxInfoPacket);
        return InfoStep::Failed;
    }
    packet->assign(buffer.get(), static_cast<std::size_t>(n));
    return InfoStep::Received;
}

std::string NoInfoText()
{
    return "no info packet within " + std::to_string(VirtualTransport::kInfoTimeout.count()) + " ms";
}

}  // namespace

bool ReceiveInfoPacket(int fd, std::string* packet, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + VirtualTransport::kInfoTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *error = NoInfoText();
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            *error = "cannot wait for the info packet (" + ErrnoText(errno) + ")";
            return false;
        }
        if (r == 0)
            continue;
        const InfoStep step = ReceiveInfoOnce(fd, p.revents, packet, error);
        if (step != InfoStep::Pending)
            return step == InfoStep::Received;
    }
}

namespace {

bool ParseHex(const std::string& hex, std::vector<uint8_t>* bytes)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    bytes->reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool GetId(const nlohmann::json& info, const char* key, uint16_t* value, std::string* error)
{
    const auto it = info.find(key);
    if (it == info.end()) {
        *error = std::string("info packet has no ") + key;
        return false;
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFF) {
        *value = static_cast<uint16_t>(it->get<uint64_t>());
        return true;
    }
    *error = std::string("info packet: ") + key + " is not an integer from 0 to 65535";
    return false;
}

class VirtualConnection : public Connection {
public:
    VirtualConnection(std::string path, int fd, int cancelFd, uint16_t inputLength, uint16_t outputLength)
        : m_path(std::move(path)),
          m_fd(fd),
          m_cancelFd(cancelFd),
          m_inputLength(inputLength),
          m_outputLength(outputLength),
          m_packet(inputLength)
    {
    }

    ~VirtualConnection() override
    {
        close(m_fd);
        close(m_cancelFd);
        if (m_lockFd >= 0)
            close(m_lockFd);
    }

    LockResult Lock(std::chrono::milliseconds wait) override
    {
        // The server makes the file beside its socket; a converter served
        // without one (a socketpair, another server) has nothing to hold.
        // Non-blocking, so that a FIFO put there cannot stall the open.
        const int fd = open(VirtualTransport::UseLockPath(m_path).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return {};
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return {};
        }
        // Trusted as the socket is: only a file of the socket's server. Another
        // user's file in a shared folder could fake "in use" for ever.
        ucred server{};
        socklen_t size = sizeof(server);
        if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 || st.st_uid != server.uid) {
            Diagnose(Prefix(m_path) + "ignored its lock file " + VirtualTransport::UseLockPath(m_path) +
                     ": it belongs to uid " + std::to_string(st.st_uid) + ", not to the converter's server");
            close(fd);
            return {};
        }
        LockResult result = LockExclusive(fd, wait);
        if (result.status != LockStatus::Held) {
            close(fd);
            return result;
        }
        m_lockFd = fd;
        // Answers to the holder before, which reached this socket too.
        while (recv(m_fd, m_packet.data(), m_packet.size(), MSG_DONTWAIT) > 0) {
        }
        return result;
    }

    void Changed() override
    {
        // The lock file's times, as a hidraw node's: watchers hear an attribute change.
        if (m_lockFd >= 0)
            futimens(m_lockFd, nullptr);
    }

    bool Write(std::span<const uint8_t> report) override
    {
        // Cancel stops reads only: a closing device may still send its last requests.
        if (report.size() != m_outputLength) {
            m_writeError = "a report of " + std::to_string(report.size()) + " bytes; the output report length is " +
                           std::to_string(m_outputLength);
            Diagnose(Prefix(m_path) + "refused to send " + m_writeError);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        for (;;) {
            const ssize_t n = send(m_fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return static_cast<std::size_t>(n) == report.size();
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_writeError = ErrnoText(errno);
                return false;
            }
            // The server is not reading: wait for room, but not forever.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                m_writeError = "the virtual converter took no report for " + std::to_string(kWriteTimeoutMs) + " ms";
                return false;
            }
            pollfd out{m_fd, POLLOUT, 0};
            if (poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                m_writeError = ErrnoText(errno);
                return false;
            }
        }
    }
    std::string LastWriteError() const override { return m_writeError; }

    // One reader at a time (the device's reader thread): the packet buffer is its own.
    ReadResult Read(std::span<uint8_t> buffer) override
    {
        std::vector<uint8_t>& packet = m_packet;
        for (;;) {
            if (m_cancelled.load())
                return {ReadStatus::Cancelled, 0};
            pollfd fds[2] = {{m_fd, POLLIN | POLLRDHUP, 0}, {m_cancelFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                Diagnose(Prefix(m_path) + "cannot wait for a report (" + ErrnoText(errno) + ")");
                return {ReadStatus::Error, 0};
            }
            if (m_cancelled.load() || fds[1].revents != 0)
                return {ReadStatus::Cancelled, 0};
            const short events = fds[0].revents;
            if (events == 0)
                continue;
            const ssize_t n = recv(m_fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE)
                    return {ReadStatus::Disconnected, 0};
                Diagnose(Prefix(m_path) + "cannot read a report (" + ErrnoText(errno) + ")");
                return {ReadStatus::Error, 0};
            }
            // A zero-length receive is the end of the stream once the peer is gone.
            if (n == 0 && (events & (POLLHUP | POLLRDHUP | POLLERR)))
                return {ReadStatus::Disconnected, 0};
            if (static_cast<std::size_t>(n) != m_inputLength) {
                Diagnose(Prefix(m_path) + "refused a report of " + std::to_string(n) +
                         " bytes; the input report length is " + std::to_string(m_inputLength));
                return {ReadStatus::Error, 0};
            }
            const std::size_t stored = std::min(packet.size(), buffer.size());
            std::copy_n(packet.begin(), stored, buffer.begin());
            return {ReadStatus::Ok, stored};
        }
    }

    void Cancel() override
    {
        m_cancelled.store(true);
        const uint64_t one = 1;
        // The eventfd only fails when its counter would overflow, which leaves it readable anyway.
        [[maybe_unused]] const ssize_t n = write(m_cancelFd, &one, sizeof(one));
    }

private:
    const std::string m_path;
    const int m_fd;
    const int m_cancelFd;
    const uint16_t m_inputLength;
    const uint16_t m_outputLength;
    std::vector<uint8_t> m_packet;  // one input report, kept so that a read allocates nothing
    std::string m_writeError;  // why the last write failed
    std::atomic<bool> m_cancelled{false};
    int m_lockFd = -1;  // the converter's use lock, held while the connection lives
};

}  // namespace

std::optional<InfoFields> ParseInfoFields(const std::string& packet, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    const nlohmann::json info = nlohmann::json::parse(packet, nullptr, false);
    if (info.is_discarded()) {
        *error = "info packet is not valid JSON";
        return std::nullopt;
    }
    if (!info.is_object()) {
        *error = "info packet is not a JSON object";
        return std::nullopt;
    }
    InfoFields fields;
    if (!GetId(info, "vendor_id", &fields.vendorId, error) || !GetId(info, "product_id", &fields.productId, error))
        return std::nullopt;

    if (const auto serial = info.find("serial"); serial != info.end()) {
        if (!serial->is_string()) {
            *error = "info packet: serial is not a string";
            return std::nullopt;
        }
        fields.serial = serial->get<std::string>();
    }

    // Where it stands in for a USB port; optional, as short as a real one.
    if (const auto port = info.find("port"); port != info.end()) {
        if (!port->is_string() || port->get<std::string>().size() > kMaxPortBytes) {
            *error = "info packet: port is not a string of at most " + std::to_string(kMaxPortBytes) + " bytes";
            return std::nullopt;
        }
        fields.port = port->get<std::string>();
    }

    const auto descriptor = info.find("report_descriptor");
    if (descriptor == info.end()) {
        *error = "info packet has no report_descriptor";
        return std::nullopt;
    }
    if (!descriptor->is_string() || !ParseHex(descriptor->get<std::string>(), &fields.reportDescriptor)) {
        *error = "info packet: report_descriptor is not a hex string";
        return std::nullopt;
    }
    return fields;
}

std::optional<DeviceInfo> ParseInfoPacket(const std::string& path, const std::string& packet, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    const std::optional<InfoFields> fields = ParseInfoFields(packet, error);
    if (!fields)
        return std::nullopt;
    DeviceInfo device;
    device.path = path;
    device.vendorId = fields->vendorId;
    device.productId = fields->productId;
    device.port = fields->port;
    if (fields->serial) {
        device.serial = text::Utf8ToWide(*fields->serial);
        if (device.serial.size() > kMaxSerialChars)
            device.serial.resize(kMaxSerialChars);
    }
    const auto lengths = ParseReportDescriptor(fields->reportDescriptor);
    if (!lengths) {
        *error = "info packet: the report descriptor is malformed";
        return std::nullopt;
    }
    device.inputReportLength = lengths->input;
    device.outputReportLength = lengths->output;
    return device;
}

VirtualTransport::VirtualTransport(std::vector<std::string> socketPaths, std::vector<std::string> otherUsersAllowed)
    : m_paths(std::move(socketPaths)), m_otherUsersAllowed(std::move(otherUsersAllowed))
{
}

std::vector<std::string> VirtualTransport::ParsePathList(const std::string& list)
{
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            paths.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

std::vector<std::string> VirtualTransport::PathsFromEnvironment()
{
    const char* value = std::getenv("TARVO_VIRTUAL_DEVICES");
    std::vector<std::string> paths = value ? ParsePathList(value) : std::vector<std::string>{};
    if (paths.size() > kMaxPaths) {
        Diagnose("TARVO_VIRTUAL_DEVICES names " + std::to_string(paths.size()) + " virtual converters; only the first " +
                 std::to_string(kMaxPaths) + " are looked at");
        paths.resize(kMaxPaths);
    }
    return paths;
}

VirtualTransport VirtualTransport::FromEnvironment()
{
    const char* allowed = std::getenv("TARVO_VIRTUAL_OTHER_USERS");
    return VirtualTransport(PathsFromEnvironment(), allowed ? ParsePathList(allowed) : std::vector<std::string>{});
}

bool VirtualTransport::OtherUserAllowed(const std::string& path) const
{
    return std::find(m_otherUsersAllowed.begin(), m_otherUsersAllowed.end(), path) != m_otherUsersAllowed.end();
}

namespace {

// Whether `error` is news for `path`: a service enumerates every few seconds,
// and a converter that stays away is worth one line, not one a scan. Empty:
// reached (so that going away again is said again). Process-wide, as the
// services make a transport for each enumeration.
bool Said(const std::string& path, const std::string& error)
{
    static std::mutex lock;
    static std::map<std::string, std::string> last;
    std::lock_guard<std::mutex> guard(lock);
    if (error.empty()) {
        last.erase(path);
        return false;
    }
    auto it = last.find(path);
    if (it != last.end() && it->second == error)
        return false;
    if (last.size() >= 256)
        last.clear();  // paths come from configuration; bounded all the same
    last[path] = error;
    return true;
}

}  // namespace

std::vector<DeviceInfo> VirtualTransport::Enumerate()
{
    // Every server is asked at once and all share one deadline: a few silent
    // ones cost a second in all, not a second each.
    struct Probe {
        int fd = -1;
        std::string error;
        std::optional<DeviceInfo> device;
    };
    std::vector<Probe> probes(m_paths.size());
    for (std::size_t i = 0; i < m_paths.size(); ++i)
        probes[i].fd = ConnectSocket(m_paths[i], OtherUserAllowed(m_paths[i]), &probes[i].error);

    const auto finish = [&](Probe& probe) {
        close(probe.fd);
        probe.fd = -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + kInfoTimeout;
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].fd >= 0) {
                fds.push_back({probes[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (fds.empty())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            const std::string error = "cannot wait for the info packet (" + ErrnoText(errno) + ")";
            for (std::size_t owner : owners) {
                probes[owner].error = error;
                finish(probes[owner]);
            }
            break;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Probe& probe = probes[owners[k]];
            std::string packet;
            const InfoStep step = ReceiveInfoOnce(probe.fd, fds[k].revents, &packet, &probe.error);
            if (step == InfoStep::Received)
                probe.device = ParseInfoPacket(m_paths[owners[k]], packet, &probe.error);
            if (step != InfoStep::Pending)
                finish(probe);
        }
    }

    std::vector<DeviceInfo> devices;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        Probe& probe = probes[i];
        if (probe.fd >= 0) {
            probe.error = NoInfoText();
            finish(probe);
        }
        if (probe.device)
            devices.push_back(std::move(*probe.device));
        if (Said(m_paths[i], probe.device ? std::string() : probe.error))
            Diagnose(Prefix(m_paths[i]) + probe.error);
    }
    return devices;
}

OpenResult VirtualTransport::Open(const std::string& path)
{
    std::string error;
    const int fd = ConnectSocket(path, OtherUserAllowed(path), &error);
    if (fd < 0) {
        OpenResult result;
        result.error = Prefix(path) + error;
        return result;
    }
    return Adopt(fd, path);
}

OpenResult VirtualTransport::Adopt(int fd, const std::string& name)
{
    OpenResult result;
    std::string error;
    std::string packet;
    std::optional<DeviceInfo> device;
    if (ReceiveInfoPacket(fd, &packet, &error))
        device = ParseInfoPacket(name, packet, &error);
    if (!device) {
        close(fd);
        result.error = Prefix(name) + error;
        return result;
    }
    const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        close(fd);
        result.error = Prefix(name) + "cannot create an eventfd (" + ErrnoText(errno) + ")";
        return result;
    }
    result.connection = std::make_unique<VirtualConnection>(name, fd, cancelFd, device->inputReportLength,
                                                            device->outputReportLength);
    result.device = std::move(device);
    return result;
}

}  // namespace tarvo::hid
