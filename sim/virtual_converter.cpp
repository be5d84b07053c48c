// SPDX-License-Identifier: GPL-3.0-or-later
#include "tarvo/release.h"
#include "sim/virtual_converter.h"

#include "device/protocol.h"
#include "hid/report_descriptor.h"
#include "hid/virtual/virtual_transport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <sys/file.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvo::sim {

namespace p = tarvo::protocol;

namespace {

// Used when the descriptor gives no usable length (a test may hand it a bad one).
constexpr std::size_t kFallbackReportLength = 65;
// An answer waits this long for room in the socket before it is dropped.
constexpr int kSendTimeoutMs = 1000;
constexpr int kListenBacklog = 16;

uint16_t DefaultVendorId()
{
    return static_cast<uint16_t>(TARVO_VENDOR_ID);
}

struct Lengths {
    std::size_t input = kFallbackReportLength;
    std::size_t output = kFallbackReportLength;
};

Lengths LengthsOf(const Identity& identity)
{
    const std::vector<uint8_t> descriptor =
        identity.reportDescriptor.empty() ? DefaultReportDescriptor() : identity.reportDescriptor;
    Lengths lengths;
    if (const auto parsed = hid::ParseReportDescriptor(descriptor)) {
        if (parsed->input != 0)
            lengths.input = parsed->input;
        if (parsed->output != 0)
            lengths.output = parsed->output;
    }
    return lengths;
}

std::string InfoPacket(const Identity& identity)
{
    if (identity.rawInfo)
        return *identity.rawInfo;
    const std::vector<uint8_t> descriptor =
        identity.reportDescriptor.empty() ? DefaultReportDescriptor() : identity.reportDescriptor;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : descriptor) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
    }
    nlohmann::json info;
    info["vendor_id"] = identity.vendorId != 0 ? identity.vendorId : DefaultVendorId();
    info["product_id"] = identity.productId;
    if (identity.serial)
        info["serial"] = *identity.serial;
    if (identity.port)
        info["port"] = *identity.port;
    info["report_descriptor"] = hex;
    // Replacement instead of an exception for a serial that is not UTF-8.
    return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value & 0xFFu);
    return text;
}

// Opens and locks `lockPath` (created owner-only); -1 with `error` set when
// another converter holds it.
int TakePathLock(const std::string& path, const std::string& lockPath, std::string* error)
{
    for (;;) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = "cannot create the lock " + lockPath + " (" + std::strerror(errno) + ")";
            return -1;
        }
        // Another user's file is no lock of ours: it could keep this path from
        // being served for ever. Ours replaces it where the folder lets us.
        if (struct stat mine{}; fstat(fd, &mine) == 0 && mine.st_uid != geteuid()) {
            close(fd);
            if (unlink(lockPath.c_str()) != 0) {
                *error = lockPath + " belongs to uid " + std::to_string(mine.st_uid) +
                         ", not to this user, and cannot be removed (" + std::strerror(errno) +
                         "); serve from a folder only you can write to";
                return -1;
            }
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            // Another converter is starting or serving there.
            *error = err == EWOULDBLOCK ? path + " is a socket in use"
                                        : "cannot lock " + lockPath + " (" + std::strerror(err) + ")";
            return -1;
        }
        // The holder before may have removed the file between our open and our
        // lock; a lock on a removed file guards nothing.
        struct stat held{};
        struct stat now{};
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino)
            return fd;
        close(fd);
    }
}

}  // namespace

struct VirtualConverter::Impl {
    // The converter's memory and what tests observe.
    mutable std::mutex mutex;
    mutable std::condition_variable framesChanged;
    Identity identity;
    State state;
    std::vector<Fault> faults;
    std::deque<ReceivedFrame> frames;  // the newest kMaxRecordedFrames
    std::size_t received = 0;          // since the last ClearFrames, kept or not
    Observer observer;
    LogSink log = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };

    // Serving. stopFd stays readable from Stop() until every thread has been joined.
    int stopFd = -1;
    std::mutex lifeMutex;  // Listen, Stop
    int listenFd = -1;
    std::string path;
    std::thread acceptThread;

    struct Serving {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // Every open connection: an input report goes to all of them, as hidraw
    // hands it to every open handle. A descriptor leaves before it is closed.
    std::mutex peersMutex;
    std::vector<int> peers;
    // Answers wait for the next bus frame and this long after it (SetLatency).
    std::atomic<int64_t> latencyUs{-1};
    std::mutex servingMutex;
    std::list<std::unique_ptr<Serving>> serving;

    // What Listen made, so that Stop removes that and nothing another process made since.
    int lockFd = -1;
    std::string lockPath;
    dev_t socketDev = 0;
    ino_t socketIno = 0;

    void Log(const std::string& line)
    {
        LogSink sink;
        {
            std::lock_guard lock(mutex);
            sink = log;
        }
        if (sink)
            sink(line);
    }

    bool StopRequested() const
    {
        pollfd p{stopFd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    void StartServing(int fd)
    {
        std::lock_guard lock(servingMutex);
        // Finished connections are joined here so the list does not grow with every enumeration.
        for (auto it = serving.begin(); it != serving.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = serving.erase(it);
            } else {
                ++it;
            }
        }
        // A thread per connection: a bound on them is a bound on memory.
        if (serving.size() >= kMaxConnections) {
            close(fd);
            Log("virtual converter: " + std::to_string(kMaxConnections) +
                " connections are served already; closed a new one");
            return;
        }
        auto entry = std::make_unique<Serving>();
        Serving* raw = entry.get();
        entry->thread = std::thread([this, fd, raw] {
            Serve(fd);
            {
                std::lock_guard peersLock(peersMutex);
                if (const auto it = std::find(peers.begin(), peers.end(), fd); it != peers.end())
                    peers.erase(it);
            }
            close(fd);
            raw->done.store(true);
        });
        serving.push_back(std::move(entry));
    }

    // False when the peer is gone or stop was requested.
    bool Send(int fd, const std::vector<uint8_t>& packet)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
        for (;;) {
            const ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                Log("virtual converter: the tool reads nothing; dropped a report");
                return true;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents != 0)
                return false;
        }
    }

    // To the connection that asked as Send does; to every other one without
    // waiting, dropped when it has no room, as the kernel drops reports for a
    // reader that falls behind. False when the asking peer is gone.
    bool Broadcast(int fd, const std::vector<uint8_t>& report)
    {
        if (!Send(fd, report))
            return false;
        std::lock_guard peersLock(peersMutex);
        for (const int other : peers)
            if (other != fd)
                send(other, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return true;
    }

    // When an answer made now may go out: at the start of the next 1 ms bus
    // frame plus the converter's processing time; now without a latency set.
    std::optional<std::chrono::steady_clock::time_point> BusDue() const
    {
        const int64_t latency = latencyUs.load();
        if (latency < 0)
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        const auto frame = std::chrono::ceil<std::chrono::milliseconds>(now.time_since_epoch());
        return std::chrono::steady_clock::time_point(frame) + std::chrono::microseconds(latency);
    }

    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> report;
    };

    void Serve(int fd)
    {
        Identity id;
        {
            std::lock_guard lock(mutex);
            id = identity;
        }
        const Lengths lengths = LengthsOf(id);
        const std::string info = InfoPacket(id);
        {
            // The info packet first, and from the moment it is out, every report:
            // no broadcast can come between the two. A fresh socket has room for it.
            std::lock_guard peersLock(peersMutex);
            if (send(fd, info.data(), info.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(info.size()))
                return;
            peers.push_back(fd);
        }

        std::vector<Pending> pending;  // late answers, earliest first
        // One byte more than a report: MSG_TRUNC still tells the real size of a
        // larger packet, and no more than this is ever kept of it.
        std::vector<uint8_t> buffer(lengths.output + 1);
        for (;;) {
            int timeout = -1;
            if (!pending.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, timeout) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            while (!pending.empty() && pending.front().due <= std::chrono::steady_clock::now()) {
                if (!Broadcast(fd, pending.front().report))
                    return;
                pending.erase(pending.begin());
            }
            if (fds[0].revents == 0)
                continue;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                return;
            }
            if (n == 0 && (fds[0].revents & (POLLHUP | POLLERR)))
                return;
            const std::size_t size = static_cast<std::size_t>(n);
            std::vector<uint8_t> request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(size, buffer.size())));
            if (!Handle(fd, request, size, lengths, pending))
                return;
        }
    }

    // False when the connection is to end (unplug, peer gone, stop).
    bool Handle(int fd, const std::vector<uint8_t>& request, std::size_t size, const Lengths& lengths,
                std::vector<Pending>& pending)
    {
        {
            std::lock_guard lock(mutex);
            ReceivedFrame frame{request, std::chrono::steady_clock::now()};
            frame.bytes.resize(std::min(frame.bytes.size(), lengths.output));
            frames.push_back(std::move(frame));
            if (frames.size() > kMaxRecordedFrames)
                frames.pop_front();
            ++received;
        }
        framesChanged.notify_all();
        if (size != lengths.output) {
            Log("virtual converter: refused a request of " + std::to_string(size) +
                " bytes; the output report length is " + std::to_string(lengths.output));
            return true;
        }

        std::vector<uint8_t> answer;
        std::optional<Fault> fault;
        State after;
        Observer notify;
        const uint8_t command = request.size() > p::kOffCommand ? request[p::kOffCommand] : 0;
        const uint8_t seqno = request.size() > p::kOffSeqno ? request[p::kOffSeqno] : 0;
        {
            std::lock_guard lock(mutex);
            answer = Answer(state, request, lengths.input);
            if (!answer.empty())
                fault = TakeFault(faults, command);
            after = state;
            notify = observer;
        }
        if (answer.empty())
            Log("virtual converter: unknown command code " + Hex2(command) + "; no answer");
        if (notify)
            notify(request, after);
        if (answer.empty())
            return true;

        Delivery delivery = Deliver(fault, std::move(answer), seqno);
        if (delivery.unplug)
            return false;
        const auto queue = [&](std::chrono::steady_clock::time_point due, std::vector<uint8_t> report) {
            const auto pos = std::upper_bound(pending.begin(), pending.end(), due,
                                              [](auto d, const Pending& q) { return d < q.due; });
            pending.insert(pos, Pending{due, std::move(report)});
        };
        const auto bus = BusDue();
        for (auto& report : delivery.now) {
            if (bus)
                queue(*bus, std::move(report));
            else if (!Broadcast(fd, report))
                return false;
        }
        if (!delivery.late.empty())
            queue((bus ? *bus : std::chrono::steady_clock::now()) + delivery.delay, std::move(delivery.late));
        return true;
    }

    void AcceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents == 0)
                continue;
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                Log(std::string("virtual converter: accept failed (") + std::strerror(errno) + ")");
                // Out of descriptors: wait a little instead of spinning.
                pollfd stop{stopFd, POLLIN, 0};
                if (poll(&stop, 1, 100) > 0)
                    return;
                continue;
            }
            StartServing(fd);
        }
    }
};

VirtualConverter::VirtualConverter(Identity identity, State state) : m_impl(std::make_unique<Impl>())
{
    m_impl->identity = std::move(identity);
    m_impl->state = state;
    m_impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

VirtualConverter::~VirtualConverter()
{
    Stop();
    if (m_impl->stopFd >= 0)
        close(m_impl->stopFd);
}

bool VirtualConverter::Listen(const std::string& path, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    std::lock_guard life(m_impl->lifeMutex);
    if (m_impl->stopFd < 0) {
        *error = "cannot create an eventfd";
        return false;
    }
    if (m_impl->listenFd >= 0) {
        *error = "already listening on " + m_impl->path;
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *error = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    // Whoever holds the lock owns the path: two converters starting on one
    // stale socket must not both replace it and both say they serve.
    std::string lockPath = path + ".lock";
    const int lockFd = TakePathLock(path, lockPath, error);
    if (lockFd < 0)
        return false;
    auto giveUp = [&](int fd) {
        if (fd >= 0)
            close(fd);
        unlink(lockPath.c_str());
        close(lockFd);
        return false;
    };

    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return giveUp(-1);
        }
        // Replace only a socket nobody serves any more.
        const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool refused = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
                             errno == ECONNREFUSED;
        if (probe >= 0)
            close(probe);
        if (!refused) {
            *error = path + " is a socket in use";
            return giveUp(-1);
        }
        if (unlink(path.c_str()) != 0) {
            *error = "cannot remove the stale socket " + path + " (" + std::strerror(errno) + ")";
            return giveUp(-1);
        }
    }

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket (") + std::strerror(errno) + ")";
        return giveUp(-1);
    }
    // On Linux the socket file takes the socket's mode, so it is owner-only from the start.
    if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        *error = "cannot bind " + path + " (" + std::strerror(errno) + ")";
        return giveUp(fd);
    }
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, kListenBacklog) != 0 || lstat(path.c_str(), &st) != 0) {
        *error = "cannot listen on " + path + " (" + std::strerror(errno) + ")";
        unlink(path.c_str());
        return giveUp(fd);
    }
    // The tools lock this file while one of them uses the converter. A file
    // left by a converter before is kept: a tool may hold it still.
    const std::string usePath = hid::VirtualTransport::UseLockPath(path);
    int useFd = open(usePath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat useSt{};
    // The tools trust only a file of this server's: another user's is replaced.
    if (useFd >= 0 && fstat(useFd, &useSt) == 0 && useSt.st_uid != geteuid()) {
        close(useFd);
        useFd = -1;
        errno = EPERM;
        if (unlink(usePath.c_str()) == 0)
            useFd = open(usePath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }
    if (useFd < 0 || fstat(useFd, &useSt) != 0 || !S_ISREG(useSt.st_mode)) {
        *error = "cannot create " + usePath + (useFd < 0 ? " (" + std::string(std::strerror(errno)) + ")" : ": not a regular file");
        if (useFd >= 0)
            close(useFd);
        unlink(path.c_str());
        return giveUp(fd);
    }
    close(useFd);
    m_impl->listenFd = fd;
    m_impl->path = path;
    m_impl->socketDev = st.st_dev;
    m_impl->socketIno = st.st_ino;
    m_impl->lockFd = lockFd;
    m_impl->lockPath = std::move(lockPath);
    m_impl->acceptThread = std::thread([impl = m_impl.get()] { impl->AcceptLoop(); });
    return true;
}

void VirtualConverter::SetLatency(std::optional<std::chrono::microseconds> processing)
{
    m_impl->latencyUs.store(processing ? std::max<int64_t>(processing->count(), 0) : -1);
}

void VirtualConverter::ServeConnection(int fd)
{
    m_impl->StartServing(fd);
}

void VirtualConverter::Stop()
{
    std::lock_guard life(m_impl->lifeMutex);
    if (m_impl->stopFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(m_impl->stopFd, &one, sizeof(one));
    if (m_impl->acceptThread.joinable())
        m_impl->acceptThread.join();
    if (m_impl->listenFd >= 0) {
        close(m_impl->listenFd);
        m_impl->listenFd = -1;
        // Only the socket this converter bound: another may serve there by now.
        struct stat st{};
        if (lstat(m_impl->path.c_str(), &st) == 0 && st.st_dev == m_impl->socketDev && st.st_ino == m_impl->socketIno)
            unlink(m_impl->path.c_str());
        unlink(hid::VirtualTransport::UseLockPath(m_impl->path).c_str());
        // Removed while still held, so that a waiting converter finds it gone and takes a fresh one.
        unlink(m_impl->lockPath.c_str());
        close(m_impl->lockFd);
        m_impl->lockFd = -1;
    }
    std::list<std::unique_ptr<Impl::Serving>> serving;
    {
        std::lock_guard lock(m_impl->servingMutex);
        serving.swap(m_impl->serving);
    }
    for (auto& entry : serving)
        entry->thread.join();
    // Re-arm, so that the converter can be plugged in again.
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t r = read(m_impl->stopFd, &value, sizeof(value));
}

const std::string& VirtualConverter::Path() const
{
    return m_impl->path;
}

State VirtualConverter::GetState() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state;
}

void VirtualConverter::SetState(const State& state)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->state = state;
}

void VirtualConverter::UpdateWith(const std::function<void(State&)>& change)
{
    std::lock_guard lock(m_impl->mutex);
    change(m_impl->state);
}

void VirtualConverter::InjectFault(const Fault& fault)
{
    std::lock_guard lock(m_impl->mutex);
    if (fault.count != 0)
        m_impl->faults.push_back(fault);
}

void VirtualConverter::ClearFaults()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
}

bool VirtualConverter::LedBlinking() const
{
    std::lock_guard lock(m_impl->mutex);
    return (m_impl->state.ledRegister & p::kLedBlinkBit) != 0;
}

std::vector<ReceivedFrame> VirtualConverter::Frames() const
{
    std::lock_guard lock(m_impl->mutex);
    return {m_impl->frames.begin(), m_impl->frames.end()};
}

void VirtualConverter::ClearFrames()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->frames.clear();
    m_impl->received = 0;
}

bool VirtualConverter::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->framesChanged.wait_for(lock, timeout, [&] { return m_impl->received >= count; });
}

void VirtualConverter::SetObserver(Observer observer)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->observer = std::move(observer);
}

Identity VirtualConverter::GetIdentity() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->identity;
}

void VirtualConverter::SetIdentity(const Identity& identity)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->identity = identity;
}

std::size_t VirtualConverter::InputReportLength() const
{
    return LengthsOf(GetIdentity()).input;
}

std::size_t VirtualConverter::OutputReportLength() const
{
    return LengthsOf(GetIdentity()).output;
}

void VirtualConverter::SetLogSink(LogSink sink)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->log = std::move(sink);
}

}  // namespace tarvo::sim
