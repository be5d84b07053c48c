// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/provider.h"

#include "device/device_manager.h"
#include "ember/glow.h"
#include "ember/numbers_file.h"
#include "ember/s101.h"
#include "ember/tree.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::ember {

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::device::ConverterEvent;
using tarvo::device::Converters;

std::string Hostname()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "this machine";
    return name;
}

std::string Numeric(const sockaddr* addr, socklen_t len, bool withPort)
{
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return withPort ? std::string(host) + ":" + port : std::string(host);
}

struct Connection {
    uint64_t id;
    int fd;
    std::string peer;
    s101::Decoder decoder;
    std::deque<std::vector<uint8_t>> out;  // frames not yet sent; the first from `sent` on
    std::size_t sent = 0;
    std::size_t unsent = 0;
    Clock::time_point heard;  // the last whole frame from it
    bool keepAliveAsked = false;
};

// Log lines a flood can cause are let through at most kLogBurst per kLogWindow;
// the rest are counted and the count logged when the window ends.
constexpr std::size_t kLogBurst = 50;
constexpr std::chrono::seconds kLogWindow{10};

}  // namespace

struct Provider::Impl {
    ProviderOptions o;
    Log log;
    std::unique_ptr<Converters> converters;
    std::unique_ptr<Tree> tree;
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;
    std::string address;

    std::mutex eventLock;
    std::deque<ConverterEvent> events;

    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t nextConnection = 1;
    // Consumers are let in once the first scan has read every converter (or
    // kFirstReadLimit has passed), so that the first walk shows values.
    static constexpr std::chrono::seconds kFirstReadLimit{10};

    bool keepNumbers = false;    // the state folder's table may be written
    std::string numbersError;    // the last failure to write it, said once

    Clock::time_point logWindow = Clock::now();
    std::size_t logged = 0, suppressed = 0;

    void Say(const std::string& line)
    {
        const auto now = Clock::now();
        if (now - logWindow >= kLogWindow) {
            if (suppressed > 0)
                log(std::to_string(suppressed) + " log lines like the above were left out");
            logWindow = now;
            logged = suppressed = 0;
        }
        if (logged < kLogBurst) {
            ++logged;
            log(line);
        } else {
            ++suppressed;
        }
    }

    // ------------------------------------------------------------ the tree's output

    void Queue(Connection& c, std::vector<uint8_t> bytes)
    {
        c.unsent += bytes.size();
        c.out.push_back(std::move(bytes));
    }

    void Deliver(Tree::Output& out)
    {
        for (Tree::Message& m : out.messages) {
            auto it = connections.find(m.consumer);
            if (it != connections.end())
                Queue(*it->second, s101::EmberFrame(m.glow));
        }
        out.messages.clear();
    }

    void Drain()
    {
        uint64_t count;
        while (read(wakeFd, &count, sizeof count) > 0) {
        }
        std::deque<ConverterEvent> batch;
        {
            std::lock_guard<std::mutex> guard(eventLock);
            batch.swap(events);
        }
        Tree::Output out;
        for (ConverterEvent& ev : batch) {
            tree->Converter(ev, out);
            Deliver(out);
        }
        SaveNumbers();
    }

    // A converter given a new number is written down before anyone can use it
    // after a restart; a failure leaves the number good for this run.
    void SaveNumbers()
    {
        if (!keepNumbers || !tree->NumberTable().Changed())
            return;
        std::string error;
        if (!tarvo::ember::SaveNumbers(o.stateDir, tree->NumberTable(), &error)) {
            if (error != numbersError)
                Say(error + "; new converter numbers last for this run only until it can be written");
            numbersError = error;
            return;
        }
        if (!numbersError.empty())
            Say("converter numbers written to " + o.stateDir + " again");
        numbersError.clear();
        tree->NumbersWritten();
    }

    // ------------------------------------------------------------ connections

    void Close(uint64_t id, const std::string& why)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        Say("connection from " + it->second->peer + " closed" + (why.empty() ? "" : ": " + why));
        ::close(it->second->fd);
        connections.erase(it);
        tree->Disconnect(id);
        converters->Forget(id);
    }

    void Accept()
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                Say(std::string("cannot accept a connection: ") + std::strerror(errno));
            return;
        }
        const std::string peer = Numeric(reinterpret_cast<sockaddr*>(&addr), len, true);
        if (connections.size() >= o.maxConnections) {
            Say("refused a connection from " + peer + ": already " + std::to_string(o.maxConnections) +
                " connections");
            ::close(fd);
            return;
        }
        // The system notices a peer that vanished without a word, even while it owes us nothing.
        const int on = 1, idle = 30, interval = 10, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        const uint64_t id = nextConnection++;
        auto c = std::make_unique<Connection>(
            Connection{id, fd, peer, s101::Decoder(o.maxMessage, o.maxMessage), {}, 0, 0, Clock::now(), false});
        connections[id] = std::move(c);
        tree->Connect(id, peer);
        Say("connection from " + peer);
    }

    // False when the connection was closed.
    bool Receive(Connection& conn)
    {
        uint8_t buffer[16384];
        const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            Close(conn.id, "");
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            Close(conn.id, std::strerror(errno));
            return false;
        }
        std::vector<s101::Event> got;
        conn.decoder.Feed(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), got);
        Tree::Output out;
        for (s101::Event& ev : got) {
            if (ev.kind != s101::Event::Kind::Skipped && ev.kind != s101::Event::Kind::Error) {
                conn.heard = Clock::now();
                conn.keepAliveAsked = false;
            }
            switch (ev.kind) {
            case s101::Event::Kind::Error:
                Close(conn.id, ev.error);
                return false;
            case s101::Event::Kind::Skipped:
                Say("passed over " + ev.error + " from " + conn.peer);
                break;
            case s101::Event::Kind::KeepAliveRequest:
                Queue(conn, s101::KeepAliveResponse());
                break;
            case s101::Event::Kind::KeepAliveResponse:
                break;
            case s101::Event::Kind::Message: {
                std::string why;
                const auto requests = glow::DecodeRequests(ev.glow, ber::Limits{o.maxDepth, 20000}, &why);
                if (!requests) {
                    Close(conn.id, "not a Glow message: " + why);
                    return false;
                }
                const std::size_t served = std::min(requests->size(), o.maxRequests);
                if (served < requests->size())
                    Say("passed over " + std::to_string(requests->size() - served) + " of " +
                        std::to_string(requests->size()) + " requests in one message from " + conn.peer);
                for (std::size_t i = 0; i < served; ++i) {
                    tree->Request(conn.id, (*requests)[i], out);
                    Deliver(out);
                }
                break;
            }
            }
        }
        return true;
    }

    bool Flush(Connection& conn)
    {
        while (!conn.out.empty()) {
            const std::vector<uint8_t>& front = conn.out.front();
            const ssize_t n = ::send(conn.fd, front.data() + conn.sent, front.size() - conn.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                Close(conn.id, std::strerror(errno));
                return false;
            }
            conn.sent += static_cast<std::size_t>(n);
            conn.unsent -= static_cast<std::size_t>(n);
            if (conn.sent == front.size()) {
                conn.out.pop_front();  // freed as soon as it is sent
                conn.sent = 0;
            }
        }
        if (conn.unsent > o.maxOutput) {
            Close(conn.id, "it does not read what it is sent");
            return false;
        }
        return true;
    }

    // A consumer silent for keepAlive is asked whether it is there; one that
    // stays silent as long again is gone, and its place is freed.
    void CheckSilence()
    {
        const auto now = Clock::now();
        std::vector<uint64_t> gone;
        for (auto& [id, c] : connections) {
            if (now - c->heard < o.keepAlive)
                continue;
            if (!c->keepAliveAsked) {
                Queue(*c, s101::KeepAliveRequest());
                c->keepAliveAsked = true;
            } else if (now - c->heard >= 2 * o.keepAlive) {
                gone.push_back(id);
            }
        }
        for (uint64_t id : gone)
            Close(id, "it answered no keep-alive request");
    }

    void Run(int stopFd)
    {
        converters->Start();
        const auto letInBy = Clock::now() + kFirstReadLimit;
        bool open = false;
        for (;;) {
            if (!open && (tree->Ready() || Clock::now() >= letInBy)) {
                open = true;
                if (!tree->Ready())
                    Say("not every converter answered its first read; serving what there is");
            }
            converters->SetPolling(tree->Followed());

            std::vector<pollfd> fds;
            fds.push_back({stopFd, POLLIN, 0});
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({open ? listenFd : -1, POLLIN, 0});  // a negative descriptor is passed over
            std::vector<uint64_t> ids;
            for (auto& [id, c] : connections) {
                fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(id);
            }
            const auto tick = std::min<std::chrono::milliseconds>(o.keepAlive / 4, std::chrono::milliseconds(1000));
            const int timeout = !open ? 100 : connections.empty() ? -1 : static_cast<int>(tick.count());
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR)
                    continue;
                Say(std::string("poll failed: ") + std::strerror(errno));
                break;
            }
            if (fds[0].revents)
                break;
            if (fds[1].revents)
                Drain();
            if (fds[2].revents & POLLIN)
                Accept();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                auto it = connections.find(ids[i]);
                if (it == connections.end())
                    continue;
                if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR))
                    Receive(*it->second);
            }
            CheckSilence();
            // Everything produced this round, answers and updates alike, goes out now.
            std::vector<uint64_t> all;
            for (auto& [id, c] : connections)
                all.push_back(id);
            for (uint64_t id : all) {
                auto it = connections.find(id);
                if (it != connections.end() && !it->second->out.empty())
                    Flush(*it->second);
            }
        }
        converters->Stop();
        std::vector<uint64_t> all;
        for (auto& [id, c] : connections)
            all.push_back(id);
        for (uint64_t id : all)
            Close(id, "the provider stops");
    }
};

Provider::Provider(ProviderOptions options, Converters::MakeManager makeManager, Log log)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->o = std::move(options);
    m_impl->log = std::move(log);
    Impl* self = m_impl.get();
    TreeOptions t;
    t.readOnly = m_impl->o.readOnly;
    t.identify = m_impl->o.identify;
    t.host = Hostname();
    t.maxSubscriptions = m_impl->o.maxSubscriptions;
    Numbers numbers;
    if (m_impl->o.stateDir.empty()) {
        m_impl->log("converter numbers last for this run only: no state folder (--state-dir, or the unit's "
                    "StateDirectory)");
    } else {
        LoadedNumbers loaded = LoadNumbers(m_impl->o.stateDir);
        m_impl->log(loaded.note);
        numbers = std::move(loaded.numbers);
        m_impl->keepNumbers = loaded.keep;
    }
    // The converters exist before the first request reaches the tree.
    Admit admit{[self](int converter, std::size_t setting, int row, uint64_t consumer) {
                    return self->converters->Set(converter, setting, row, consumer);
                },
                [self](int converter, uint64_t consumer) { return self->converters->Identify(converter, consumer); }};
    m_impl->tree = std::make_unique<Tree>(t, [self](const std::string& line) { self->Say(line); }, std::move(admit),
                                          std::move(numbers));
    m_impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_impl->converters = std::make_unique<Converters>(
        std::move(makeManager),
        [self](ConverterEvent ev) {
            {
                std::lock_guard<std::mutex> guard(self->eventLock);
                self->events.push_back(std::move(ev));
            }
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(self->wakeFd, &one, sizeof one);
        },
        m_impl->log, m_impl->o.interval, m_impl->o.identify);
}

Provider::~Provider()
{
    m_impl->converters->Stop();
    if (m_impl->listenFd >= 0)
        ::close(m_impl->listenFd);
    for (auto& [id, c] : m_impl->connections)
        ::close(c->fd);
    if (m_impl->wakeFd >= 0)
        ::close(m_impl->wakeFd);
}

bool Provider::Listen(std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(m_impl->o.port);
    if (const int rc = getaddrinfo(m_impl->o.address.c_str(), service.c_str(), &hints, &found); rc != 0) {
        *error = "bad listen address \"" + m_impl->o.address + "\": " + gai_strerror(rc);
        return false;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        *error = "cannot listen on " + m_impl->o.address + " port " + service + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        freeaddrinfo(found);
        return false;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    m_impl->address = Numeric(reinterpret_cast<sockaddr*>(&bound), len, false);
    m_impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_impl->listenFd = fd;
    return true;
}

uint16_t Provider::Port() const
{
    return m_impl->port;
}

std::string Provider::Address() const
{
    return m_impl->address;
}

void Provider::Run(int stopFd)
{
    m_impl->Run(stopFd);
}

}  // namespace tarvo::ember
