// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/provider.h"

#include "device/converter.h"
#include "device/device_manager.h"
#include "device/versions.h"
#include "ember/glow.h"
#include "ember/s101.h"
#include "hid/text.h"
#include "settings/settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::ember {

namespace {

using glow::Element;
using glow::Value;
using Path = std::vector<uint32_t>;
using tarvo::settings::kSettings;

// The tree: 1 the machine; 1.N converter N; 1.N.K its parameters and function.
constexpr uint32_t kRootNumber = 1;
constexpr uint32_t kFirmwareNumber = 12;
constexpr uint32_t kUcomNumber = 13;
constexpr uint32_t kUsbControlNumber = 14;
constexpr uint32_t kWordNumber = 15;
constexpr uint32_t kIdentifyNumber = 16;

std::string Kebab(const wchar_t* label)
{
    std::string out;
    bool dash = false;
    for (const char c : tarvo::text::WideToUtf8(label)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            dash = !out.empty();
            continue;
        }
        if (dash)
            out += '-';
        dash = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::string PathText(const Path& path)
{
    std::string s;
    for (uint32_t n : path)
        s += (s.empty() ? "" : ".") + std::to_string(n);
    return s.empty() ? "(root)" : s;
}

std::string Hostname()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "this machine";
    return name;
}

struct ConverterState {
    std::string identifier, description;
    bool online = false;
    Reading reading;
};

struct Connection {
    uint64_t id;
    int fd;
    std::string peer;
    s101::Decoder decoder;
    std::vector<uint8_t> out;
    std::size_t sent = 0;
    std::set<Path> interest;  // what it has asked about: it hears of changes there
};

struct Pending {
    uint64_t connection;
    Path path;
    bool invoke = false;
    int64_t invocationId = 0;
};

}  // namespace

struct Provider::Impl {
    ProviderOptions o;
    Log log;
    std::unique_ptr<Converters> converters;
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;

    std::mutex eventLock;
    std::deque<ConverterEvent> events;

    std::map<int, ConverterState> state;  // by converter id
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::map<uint64_t, Pending> pending;  // by ticket
    uint64_t nextConnection = 1, nextTicket = 1;
    // Consumers are let in once the first scan has read every converter (or
    // kFirstReadLimit has passed), so that the first walk shows values.
    static constexpr std::chrono::seconds kFirstReadLimit{10};
    bool scanned = false;
    std::set<int> unread;  // converters found without a read yet
    bool Ready() const { return scanned && unread.empty(); }
    const std::string host = Hostname();

    // ------------------------------------------------------------ the tree's elements

    bool UsbEnabled(const ConverterState& c) const
    {
        return c.online && c.reading.usb && tarvo::device::UsbCtrlEnabled(*c.reading.usb);
    }

    Element RootNode() const
    {
        Element e;
        e.kind = Element::Kind::Node;
        e.path = {kRootNumber};
        e.node = glow::NodeContents{"tarvo", "Tarvo N3 A converters on " + host, std::nullopt, std::nullopt};
        return e;
    }

    Element ConverterNode(int id, const ConverterState& c) const
    {
        Element e;
        e.kind = Element::Kind::Node;
        e.path = {kRootNumber, static_cast<uint32_t>(id + 1)};
        e.node = glow::NodeContents{c.identifier, c.description, std::nullopt, c.online};
        return e;
    }

    // A parameter with everything (`full`) or only what changes (value and access).
    Element Parameter(int id, const ConverterState& c, uint32_t number, bool full) const
    {
        Element e;
        e.kind = Element::Kind::Parameter;
        e.path = {kRootNumber, static_cast<uint32_t>(id + 1), number};
        glow::ParameterContents p;
        const Reading& r = c.reading;
        if (number >= 1 && number <= kSettings.size()) {
            const auto& s = kSettings[number - 1];
            if (full) {
                p.identifier = Kebab(s.label);
                p.description = tarvo::text::WideToUtf8(s.label);
                p.type = glow::kTypeEnum;
                std::string entries;
                for (const SettingItem& row : s.rows())
                    entries += (entries.empty() ? "" : "\n") + tarvo::text::WideToUtf8(row.text);
                p.enumeration = entries;
            }
            const bool writable = UsbEnabled(c) && !o.readOnly;
            p.access = UsbEnabled(c) ? (writable ? glow::kAccessReadWrite : glow::kAccessRead) : glow::kAccessNone;
            if (r.word)
                p.value = Value::Int(tarvo::settings::HasEntry(s, *r.word)
                                         ? FindSettingItem(s.items, s.count, *r.word)
                                         : -1);  // a pattern without an entry
        } else {
            p.access = glow::kAccessRead;
            switch (number) {
            case kFirmwareNumber:
                if (full) {
                    p.identifier = "firmware-version";
                    p.description = "Firmware version";
                    p.type = glow::kTypeString;
                }
                if (r.firmware)
                    p.value = Value::Str(tarvo::text::WideToUtf8(tarvo::device::FirmwareVersion(*r.firmware)));
                break;
            case kUcomNumber:
                if (full) {
                    p.identifier = "ucom-version";
                    p.description = "uCOM version";
                    p.type = glow::kTypeString;
                }
                if (r.ucom)
                    p.value = Value::Str(tarvo::text::WideToUtf8(tarvo::device::UcomVersion(*r.ucom)));
                break;
            case kUsbControlNumber:
                if (full) {
                    p.identifier = "usb-control";
                    p.description = "USB control enabled (rotary switch 1 at 9)";
                    p.type = glow::kTypeBoolean;
                }
                if (r.usb)
                    p.value = Value::Bool(tarvo::device::UsbCtrlEnabled(*r.usb));
                break;
            case kWordNumber:
                if (full) {
                    p.identifier = "settings-word";
                    p.description = "Settings word";
                    p.type = glow::kTypeInteger;
                    p.minimum = 0;
                    p.maximum = 0xFFFFFFFFLL;
                }
                if (r.word)
                    p.value = Value::Int(*r.word);
                break;
            }
        }
        e.parameter = p;
        return e;
    }

    Element IdentifyFunction(int id) const
    {
        Element e;
        e.kind = Element::Kind::Function;
        e.path = {kRootNumber, static_cast<uint32_t>(id + 1), kIdentifyNumber};
        glow::FunctionContents f;
        f.identifier = "identify";
        f.description = "Blink the identify LED for " + std::to_string(o.identify.count() / 1000) + " s";
        f.result = {{glow::kTypeBoolean, "success"}};
        e.function = f;
        return e;
    }

    std::vector<Element> ConverterChildren(int id, const ConverterState& c) const
    {
        std::vector<Element> children;
        for (uint32_t k = 1; k <= kWordNumber; ++k)
            children.push_back(Parameter(id, c, k, true));
        children.push_back(IdentifyFunction(id));
        return children;
    }

    // ------------------------------------------------------------ sending

    void Send(Connection& c, const std::vector<uint8_t>& glowBytes)
    {
        const auto frame = s101::EmberFrame(glowBytes);
        c.out.insert(c.out.end(), frame.begin(), frame.end());
    }

    void SendElements(Connection& c, const std::vector<Element>& elements)
    {
        Send(c, glow::EncodeElements(elements, true));
    }

    // Whether `c` hears of a change to the element at `path`.
    static bool Hears(const Connection& c, const Path& path)
    {
        if (c.interest.count(path))
            return true;
        Path parent = path;
        parent.pop_back();
        return c.interest.count(parent) > 0;
    }

    void Broadcast(const Element& e)
    {
        std::vector<uint8_t> bytes;
        for (auto& [id, c] : connections) {
            if (!Hears(*c, e.path))
                continue;
            if (bytes.empty())
                bytes = glow::EncodeElements({e}, true);
            Send(*c, bytes);
        }
    }

    // ------------------------------------------------------------ converter events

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
        for (ConverterEvent& ev : batch)
            Apply(ev);
    }

    void Apply(const ConverterEvent& ev)
    {
        if (ev.kind == ConverterEvent::Kind::Scanned) {
            scanned = true;
            return;
        }
        if (ev.kind == ConverterEvent::Kind::Online && !state.count(ev.id))
            unread.insert(ev.id);
        else if (ev.kind == ConverterEvent::Kind::Read || ev.kind == ConverterEvent::Kind::Offline)
            unread.erase(ev.id);
        const bool known = state.count(ev.id) > 0;
        ConverterState& c = state[ev.id];
        const ConverterState before = c;
        switch (ev.kind) {
        case ConverterEvent::Kind::Online:
            c.identifier = ev.identifier;
            c.description = ev.description;
            c.online = true;
            log(std::string(known ? "converter back: " : "converter found: ") + c.identifier + " (" +
                c.description + ")");
            if (!known) {
                Element parent = RootNode();
                parent.node.reset();
                parent.children = {ConverterNode(ev.id, c)};
                for (auto& [cid, conn] : connections) {
                    if (conn->interest.count(Path{kRootNumber}))
                        SendElements(*conn, {parent});
                }
                return;
            }
            break;
        case ConverterEvent::Kind::Offline:
            c.online = false;
            log("converter gone: " + c.identifier);
            break;
        case ConverterEvent::Kind::Read:
        case ConverterEvent::Kind::Written:
            // What could not be read keeps its last value.
            if (ev.reading.firmware)
                c.reading.firmware = ev.reading.firmware;
            if (ev.reading.ucom)
                c.reading.ucom = ev.reading.ucom;
            if (ev.reading.usb)
                c.reading.usb = ev.reading.usb;
            if (ev.reading.word)
                c.reading.word = ev.reading.word;
            break;
        case ConverterEvent::Kind::Identified:
        case ConverterEvent::Kind::Scanned:
            break;
        }
        if (before.online != c.online)
            Broadcast(ConverterNode(ev.id, c));
        for (uint32_t k = 1; k <= kWordNumber; ++k) {
            const Element now = Parameter(ev.id, c, k, false), was = Parameter(ev.id, before, k, false);
            if (now.parameter->value != was.parameter->value || now.parameter->access != was.parameter->access)
                Broadcast(now);
        }

        if (ev.kind != ConverterEvent::Kind::Written && ev.kind != ConverterEvent::Kind::Identified)
            return;
        auto p = pending.find(ev.ticket);
        if (p == pending.end())
            return;
        const Pending job = p->second;
        pending.erase(p);
        if (!ev.ok)
            log((ev.kind == ConverterEvent::Kind::Written ? "set " : "identify ") + c.identifier + " " +
                PathText(job.path) + " failed: " + ev.reason +
                (ev.kind == ConverterEvent::Kind::Written ? "; answered with the converter's value" : ""));
        auto conn = connections.find(job.connection);
        if (conn == connections.end())
            return;
        if (job.invoke)
            Send(*conn->second, glow::EncodeInvocationResult(job.invocationId, ev.ok, {Value::Bool(ev.ok)}));
        else
            SendElements(*conn->second, {Parameter(ev.id, c, job.path.back(), false)});
    }

    // ------------------------------------------------------------ requests

    // The converter a path names, or -1.
    int ConverterOf(const Path& path) const
    {
        if (path.size() < 2 || path[0] != kRootNumber || path[1] == 0)
            return -1;
        const int id = static_cast<int>(path[1]) - 1;
        return state.count(id) ? id : -1;
    }

    void Refuse(Connection& conn, int id, const Path& path, const std::string& why)
    {
        const ConverterState& c = state.at(id);
        log("refused a set of " + c.identifier + " " + PathText(path) + " from " + conn.peer + ": " + why);
        SendElements(conn, {Parameter(id, c, path.back(), false)});
    }

    void Handle(Connection& conn, const glow::Request& r)
    {
        using K = glow::Request::Kind;
        const int id = ConverterOf(r.path);
        switch (r.kind) {
        case K::GetDirectory:
            conn.interest.insert(r.path);
            if (r.path.empty()) {
                Send(conn, glow::EncodeElements({RootNode()}, false));
            } else if (r.path == Path{kRootNumber}) {
                Element e = RootNode();
                e.node.reset();
                e.hasChildren = true;
                for (const auto& [cid, c] : state)
                    e.children.push_back(ConverterNode(cid, c));
                SendElements(conn, {e});
            } else if (id >= 0 && r.path.size() == 2) {
                Element e = ConverterNode(id, state.at(id));
                e.node.reset();
                e.hasChildren = true;
                e.children = ConverterChildren(id, state.at(id));
                SendElements(conn, {e});
            } else if (id >= 0 && r.path.size() == 3 && r.path[2] >= 1 && r.path[2] <= kWordNumber) {
                SendElements(conn, {Parameter(id, state.at(id), r.path[2], true)});
            } else if (id >= 0 && r.path.size() == 3 && r.path[2] == kIdentifyNumber) {
                SendElements(conn, {IdentifyFunction(id)});
            } else {
                conn.interest.erase(r.path);
            }
            return;
        case K::Subscribe:
            if (r.path.empty() || r.path[0] == kRootNumber)
                conn.interest.insert(r.path);
            return;
        case K::Unsubscribe:
            conn.interest.erase(r.path);
            return;
        case K::SetValue: {
            if (id < 0 || r.path.size() != 3)
                return;  // nothing there to answer for
            const ConverterState& c = state.at(id);
            const uint32_t k = r.path[2];
            if (k < 1 || k > kWordNumber)
                return;
            if (k > kSettings.size())
                return Refuse(conn, id, r.path, "the parameter is read-only");
            if (o.readOnly)
                return Refuse(conn, id, r.path, "the provider runs --read-only");
            if (!c.online)
                return Refuse(conn, id, r.path, "the converter is offline");
            if (!UsbEnabled(c))
                return Refuse(conn, id, r.path, "USB control is disabled (rotary switch 1 is not at 9)");
            const auto& s = kSettings[k - 1];
            if (r.value.type != Value::Type::Integer || r.value.integer < 0 || r.value.integer >= s.count)
                return Refuse(conn, id, r.path, "not an entry of " + Kebab(s.label));
            const uint64_t ticket = nextTicket++;
            pending[ticket] = Pending{conn.id, r.path};
            converters->Write(id, k - 1, static_cast<int>(r.value.integer), ticket);
            return;
        }
        case K::Invoke: {
            const int64_t invocation = r.invocationId.value_or(0);
            if (id < 0 || r.path.size() != 3 || r.path[2] != kIdentifyNumber || !state.at(id).online) {
                Send(conn, glow::EncodeInvocationResult(invocation, false, {Value::Bool(false)}));
                return;
            }
            const uint64_t ticket = nextTicket++;
            pending[ticket] = Pending{conn.id, r.path, true, invocation};
            converters->Identify(id, o.identify, ticket);
            return;
        }
        }
    }

    // ------------------------------------------------------------ connections

    void Close(uint64_t id, const std::string& why)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        log("connection from " + it->second->peer + " closed" + (why.empty() ? "" : ": " + why));
        ::close(it->second->fd);
        connections.erase(it);
    }

    void Accept()
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char hostText[NI_MAXHOST] = "?", portText[NI_MAXSERV] = "?";
        getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, hostText, sizeof hostText, portText, sizeof portText,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        const std::string peer = std::string(hostText) + ":" + portText;
        if (connections.size() >= o.maxConnections) {
            log("refused a connection from " + peer + ": already " + std::to_string(o.maxConnections) +
                " connections");
            ::close(fd);
            return;
        }
        const uint64_t id = nextConnection++;
        connections[id] = std::make_unique<Connection>(
            Connection{id, fd, peer, s101::Decoder(o.maxMessage, o.maxMessage), {}, 0, {}});
        log("connection from " + peer);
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
        for (s101::Event& ev : got) {
            switch (ev.kind) {
            case s101::Event::Kind::Error:
                Close(conn.id, ev.error);
                return false;
            case s101::Event::Kind::KeepAliveRequest: {
                const auto reply = s101::KeepAliveResponse();
                conn.out.insert(conn.out.end(), reply.begin(), reply.end());
                break;
            }
            case s101::Event::Kind::KeepAliveResponse:
                break;
            case s101::Event::Kind::Message: {
                std::string why;
                const auto requests = glow::DecodeRequests(ev.glow, ber::Limits{o.maxDepth, 20000}, &why);
                if (!requests) {
                    Close(conn.id, "not a Glow message: " + why);
                    return false;
                }
                for (const glow::Request& r : *requests)
                    Handle(conn, r);
                break;
            }
            }
        }
        return true;
    }

    bool Flush(Connection& conn)
    {
        while (conn.sent < conn.out.size()) {
            const ssize_t n = ::send(conn.fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                Close(conn.id, std::strerror(errno));
                return false;
            }
            conn.sent += static_cast<std::size_t>(n);
        }
        if (conn.sent == conn.out.size()) {
            conn.out.clear();
            conn.sent = 0;
        } else if (conn.out.size() - conn.sent > o.maxOutput) {
            Close(conn.id, "it does not read what it is sent");
            return false;
        }
        return true;
    }

    void Run(int stopFd)
    {
        converters->Start();
        const auto letInBy = std::chrono::steady_clock::now() + kFirstReadLimit;
        bool open = false;
        for (;;) {
            if (!open && (Ready() || std::chrono::steady_clock::now() >= letInBy)) {
                open = true;
                if (!Ready())
                    log("not every converter answered its first read; serving what there is");
            }
            bool subscribed = false;
            for (auto& [id, c] : connections)
                subscribed = subscribed || !c->interest.empty();
            converters->SetPolling(subscribed);

            std::vector<pollfd> fds;
            fds.push_back({stopFd, POLLIN, 0});
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({open ? listenFd : -1, POLLIN, 0});  // a negative descriptor is passed over
            std::vector<uint64_t> ids;
            for (auto& [id, c] : connections) {
                fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(id);
            }
            if (poll(fds.data(), fds.size(), open ? -1 : 100) < 0) {
                if (errno == EINTR)
                    continue;
                log(std::string("poll failed: ") + std::strerror(errno));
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
                Connection& c = *it->second;
                const short revents = fds[3 + i].revents;
                if ((revents & (POLLIN | POLLHUP | POLLERR)) && !Receive(c))
                    continue;
            }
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
    m_impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Impl* impl = m_impl.get();
    m_impl->converters = std::make_unique<Converters>(
        std::move(makeManager),
        [impl](ConverterEvent ev) {
            {
                std::lock_guard<std::mutex> guard(impl->eventLock);
                impl->events.push_back(std::move(ev));
            }
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(impl->wakeFd, &one, sizeof one);
        },
        m_impl->log, m_impl->o.interval);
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
    m_impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_impl->listenFd = fd;
    return true;
}

uint16_t Provider::Port() const
{
    return m_impl->port;
}

void Provider::Run(int stopFd)
{
    m_impl->Run(stopFd);
}

}  // namespace tarvo::ember
