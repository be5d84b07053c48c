// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/dnssd.h"


#include <ares.h>
#include <ares_dns.h>

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarvo::nmos {

namespace {

constexpr std::size_t kMaxInstances = 16;  // per domain: a site advertises a handful of registries
// ms a server has to answer, doubled on the second round: a silent first server costs
// each step of the browse that much, and there are three or four steps in kUnicastBudget.
constexpr int kPerTry = 500;
constexpr int kTries = 2;  // rounds over the servers: one lost datagram does not lose a registry
constexpr std::chrono::milliseconds kUnicastBudget{3000};
constexpr int kUdpPayload = 1232;  // bytes: answers this size pass any path unfragmented

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string WithoutFinalDot(std::string name)
{
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

bool Numeric(const std::string& address)
{
    in6_addr any;
    return inet_pton(AF_INET, address.c_str(), &any) == 1 || inet_pton(AF_INET6, address.c_str(), &any) == 1;
}

std::string Name(const DnsServer& s)
{
    return (s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address) + ":" +
           std::to_string(s.port);
}

std::string Name(const sockaddr* a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return Name(DnsServer{text, ntohs(v4->sin_port)});
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return Name(DnsServer{text, ntohs(v6->sin6_port)});
}

const char* TypeName(int type)
{
    switch (type) {
    case T_PTR:
        return "PTR";
    case T_SRV:
        return "SRV";
    case T_TXT:
        return "TXT";
    case T_A:
        return "A";
    default:
        return "AAAA";
    }
}

void InitAres()
{
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    (void)status;
}

// The instance names a PTR answer for `service` gives, as c-ares writes names (a dot or
// a backslash inside a label behind a backslash), which is what ares_query takes back.
// ares_parse_ptr_reply is for host names and refuses the spaces and other characters an
// instance name may hold. False when the answer is malformed.
bool PtrNames(const unsigned char* abuf, int alen, const std::string& service, std::vector<std::string>& names)
{
    if (alen < HFIXEDSZ || DNS_HEADER_QDCOUNT(abuf) != 1)
        return false;
    const unsigned char* at = abuf + HFIXEDSZ;
    const unsigned char* end = abuf + alen;
    const auto expand = [&](const unsigned char* from, std::string& out, long& used) {
        char* name = nullptr;
        if (ares_expand_name(from, abuf, alen, &name, &used) != ARES_SUCCESS)
            return false;
        out = name;
        ares_free_string(name);
        return true;
    };
    std::string name;
    long used = 0;
    if (!expand(at, name, used) || end - (at + used) < QFIXEDSZ)
        return false;
    at += used + QFIXEDSZ;
    for (unsigned i = 0; i < DNS_HEADER_ANCOUNT(abuf); ++i) {
        if (!expand(at, name, used) || end - (at + used) < RRFIXEDSZ)
            return false;
        at += used;
        const unsigned type = DNS_RR_TYPE(at), rclass = DNS_RR_CLASS(at), length = DNS_RR_LEN(at);
        at += RRFIXEDSZ;
        if (end - at < static_cast<long>(length))
            return false;
        std::string target;
        if (type == T_PTR && rclass == C_IN && Lower(WithoutFinalDot(name)) == service) {
            if (!expand(at, target, used) || used != static_cast<long>(length))
                return false;
            names.push_back(target);
        }
        at += length;
    }
    return true;
}

// One browse: a c-ares channel on the given servers, its sockets polled here until
// every question is answered or the deadline, when what is left is cancelled.
class Browse {
public:
    using Handler = std::function<void(const unsigned char* abuf, int alen)>;  // abuf null: no answer

    Browse(const std::vector<DnsServer>& servers, std::chrono::steady_clock::time_point until, const DnsLog& log)
        : m_until(until), m_log(log)
    {
        for (const DnsServer& s : servers)
            m_serverNames += (m_serverNames.empty() ? "" : ", ") + Name(s);
        InitAres();
        ares_options o{};
        // Not ARES_FLAG_IGNTC: a truncated answer is asked again over TCP, where a long list
        // of registries fits. Servers in the order given, whatever resolv.conf's options say.
        o.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        o.ednspsz = kUdpPayload;
        o.timeout = kPerTry;
        o.tries = kTries;
        o.sock_state_cb = &Browse::SocketState;
        o.sock_state_cb_data = this;
        const int mask = ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                         ARES_OPT_SOCK_STATE_CB | ARES_OPT_NOROTATE;
        if (const int status = ares_init_options(&m_channel, &o, mask); status != ARES_SUCCESS) {
            Note(std::string("DNS-SD: cannot start the DNS resolver: ") + ares_strerror(status));
            m_channel = nullptr;
            return;
        }
        std::vector<ares_addr_port_node> nodes;
        for (const DnsServer& s : servers) {
            ares_addr_port_node n{};
            n.udp_port = n.tcp_port = s.port;
            if (inet_pton(AF_INET, s.address.c_str(), &n.addr.addr4) == 1)
                n.family = AF_INET;
            else if (inet_pton(AF_INET6, s.address.c_str(), &n.addr.addr6) == 1)
                n.family = AF_INET6;
            else
                continue;
            nodes.push_back(n);
        }
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
            nodes[i].next = &nodes[i + 1];
        if (nodes.empty() || ares_set_servers_ports(m_channel, nodes.data()) != ARES_SUCCESS) {
            ares_destroy(m_channel);
            m_channel = nullptr;
            return;
        }
        ares_set_socket_functions(m_channel, &kSocketFunctions, this);
    }

    ~Browse()
    {
        if (m_channel)
            ares_destroy(m_channel);
    }

    Browse(const Browse&) = delete;
    Browse& operator=(const Browse&) = delete;

    // Asks `name` for records of `type`; `handler` gets the answer, or null when there is none.
    void Ask(const std::string& name, int type, Handler handler)
    {
        if (!m_channel || m_stopped)
            return;
        ++m_pending;
        ares_query(m_channel, name.c_str(), C_IN, type, &Browse::Answered,
                   new Question{this, name, type, std::move(handler)});
    }

    // Logs `line` unless this browse has logged it already.
    void Note(const std::string& line)
    {
        if (m_logged.insert(line).second)
            m_log(line);
    }

    // Until every question is answered or the deadline.
    void Run(std::chrono::milliseconds budget)
    {
        while (m_pending > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= m_until) {
                Note("DNS-SD: the DNS servers at " + m_serverNames + " had not answered every question after " +
                     std::to_string(budget.count()) + " ms; the browse goes on without those answers");
                m_stopped = true;
                ares_cancel(m_channel);
                return;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_until - now);
            timeval most{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            timeval wait{};
            const timeval* t = ares_timeout(m_channel, &most, &wait);
            const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
            std::vector<pollfd> fds;
            for (const auto& [fd, events] : m_sockets)
                fds.push_back({fd, events, 0});
            const int ready = poll(fds.data(), fds.size(), ms);
            if (ready < 0 && errno != EINTR) {
                m_stopped = true;
                ares_cancel(m_channel);
                return;
            }
            if (ready <= 0) {
                ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
                continue;
            }
            for (const pollfd& p : fds) {
                if (p.revents == 0)
                    continue;
                const bool failed = p.revents & (POLLERR | POLLHUP | POLLNVAL);
                ares_process_fd(m_channel, (p.revents & POLLIN) || failed ? p.fd : ARES_SOCKET_BAD,
                                (p.revents & POLLOUT) || failed ? p.fd : ARES_SOCKET_BAD);
            }
        }
    }

private:
    struct Question {
        Browse* browse;
        std::string name;
        int type;
        Handler handler;
    };

    static void Answered(void* arg, int status, int timeouts, unsigned char* abuf, int alen)
    {
        const std::unique_ptr<Question> q(static_cast<Question*>(arg));
        Browse& b = *q->browse;
        --b.m_pending;
        if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION || b.m_stopped)
            return;
        const std::string asked = q->name + " (" + TypeName(q->type) + ")";
        switch (status) {
        case ARES_SUCCESS:
            if (timeouts > 0)
                b.Note("DNS-SD: one of the DNS servers at " + b.m_serverNames + " did not answer in time");
            q->handler(abuf, alen);
            return;
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
            break;  // no such name, or no records of the type: an answer that there is nothing
        case ARES_ETIMEOUT:
            b.Note("DNS-SD: the DNS servers at " + b.m_serverNames + " did not answer in time");
            break;
        case ARES_ECONNREFUSED:
            b.Note("DNS-SD: the DNS servers at " + b.m_serverNames + " cannot be reached (connection refused)");
            break;
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
        case ARES_EFORMERR:
            b.Note("DNS-SD: the DNS servers at " + b.m_serverNames + " failed or refused the query for " + asked);
            break;
        case ARES_EBADRESP:
            b.Note("DNS-SD: ignored a malformed answer for " + asked);
            break;
        default:
            b.Note("DNS-SD: the query for " + asked + " failed: " + ares_strerror(status));
            break;
        }
        q->handler(nullptr, 0);
    }

    static void SocketState(void* data, ares_socket_t fd, int readable, int writable)
    {
        auto& sockets = static_cast<Browse*>(data)->m_sockets;
        if (!readable && !writable)
            sockets.erase(fd);
        else
            sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }

    // c-ares drops a datagram that answers none of its questions (another id or question)
    // without a word, and asks the next server after a refusal without telling; its
    // sockets go through these so that the log says so. For UDP only: over TCP the
    // connection is the query's own.
    struct Datagrams {
        std::string peer;
        std::map<uint16_t, std::vector<uint8_t>> questions;  // by id: the question section sent
    };

    static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data)
    {
        // c-ares leaves the sockets it opens through these as they come: it reads until EAGAIN.
        const ares_socket_t fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0 && (type & 0xF) == SOCK_DGRAM)
            static_cast<Browse*>(data)->m_datagrams[fd] = {};
        return fd;
    }

    static int CloseSocket(ares_socket_t fd, void* data)
    {
        static_cast<Browse*>(data)->m_datagrams.erase(fd);
        return close(fd);
    }

    static int Connect(ares_socket_t fd, const sockaddr* to, ares_socklen_t length, void* data)
    {
        auto& datagrams = static_cast<Browse*>(data)->m_datagrams;
        const bool ip = to->sa_family == AF_INET || to->sa_family == AF_INET6;
        if (auto it = datagrams.find(fd); it != datagrams.end() && ip)
            it->second.peer = Name(to);
        return connect(fd, to, length);
    }

    static ares_ssize_t Send(ares_socket_t fd, const iovec* vector, int count, void* data)
    {
        auto& datagrams = static_cast<Browse*>(data)->m_datagrams;
        if (auto it = datagrams.find(fd); it != datagrams.end()) {
            std::vector<uint8_t> query;
            for (int i = 0; i < count; ++i)
                query.insert(query.end(), static_cast<const uint8_t*>(vector[i].iov_base),
                             static_cast<const uint8_t*>(vector[i].iov_base) + vector[i].iov_len);
            std::size_t end = HFIXEDSZ;  // the question's name, as c-ares wrote it: labels, no pointers
            while (end < query.size() && query[end] != 0)
                end += 1 + query[end];
            end += 1 + QFIXEDSZ;
            if (end <= query.size())
                it->second.questions[static_cast<uint16_t>(query[0] << 8 | query[1])] =
                    std::vector<uint8_t>(query.begin() + HFIXEDSZ, query.begin() + static_cast<long>(end));
        }
        return writev(fd, vector, count);
    }

    static ares_ssize_t Receive(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                                ares_socklen_t* fromLength, void* data)
    {
        const ares_ssize_t n = recvfrom(fd, buffer, length, flags, from, fromLength);
        Browse& b = *static_cast<Browse*>(data);
        if (auto it = b.m_datagrams.find(fd); n >= 0 && it != b.m_datagrams.end()) {
            const auto* m = static_cast<const uint8_t*>(buffer);
            const std::size_t size = static_cast<std::size_t>(n);
            const auto q = size >= HFIXEDSZ ? it->second.questions.find(static_cast<uint16_t>(m[0] << 8 | m[1]))
                                            : it->second.questions.end();
            const bool answers =
                q != it->second.questions.end() && (m[2] & 0x80) && size >= HFIXEDSZ + q->second.size() &&
                std::equal(q->second.begin(), q->second.end(), m + HFIXEDSZ, [](uint8_t a, uint8_t c) {
                    return std::tolower(a) == std::tolower(c);
                });
            const std::string peer = it->second.peer.empty() ? "a DNS server" : it->second.peer;
            if (!answers)
                b.Note("DNS-SD: ignored a message from " + peer + " that answers no question asked");
            else if (const unsigned rcode = m[3] & 0x0F; rcode == 2 || rcode == 4 || rcode == 5)
                b.Note("DNS-SD: the DNS server at " + peer + " failed or refused a query (" +
                       (rcode == 2 ? "SERVFAIL" : rcode == 4 ? "NOTIMP" : "REFUSED") + "); the next is asked");
        }
        return n;
    }

    static constexpr ares_socket_functions kSocketFunctions{&Browse::OpenSocket, &Browse::CloseSocket,
                                                            &Browse::Connect, &Browse::Receive, &Browse::Send};

    ares_channel m_channel = nullptr;
    std::chrono::steady_clock::time_point m_until;
    const DnsLog& m_log;
    std::string m_serverNames;
    std::set<std::string> m_logged;
    std::map<ares_socket_t, short> m_sockets;  // what c-ares waits for on each
    std::map<ares_socket_t, Datagrams> m_datagrams;
    int m_pending = 0;
    bool m_stopped = false;
};

// What the answers told about one instance.
struct Found {
    std::string name;
    std::string target;
    uint16_t port = 0;
    std::map<std::string, std::string> txt;
    std::string v4, v6;
};

// The instance's host address: A first, AAAA when there is none.
void AskAddress(Browse& browse, Found& f)
{
    browse.Ask(f.target, T_A, [&browse, &f](const unsigned char* abuf, int alen) {
        hostent* host = nullptr;
        char text[INET6_ADDRSTRLEN] = {};
        if (abuf && ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr) == ARES_SUCCESS && host->h_addr_list[0])
            f.v4 = inet_ntop(AF_INET, host->h_addr_list[0], text, sizeof text);
        if (host)
            ares_free_hostent(host);
        if (!f.v4.empty())
            return;
        browse.Ask(f.target, T_AAAA, [&f](const unsigned char* abuf6, int alen6) {
            hostent* host6 = nullptr;
            char text6[INET6_ADDRSTRLEN] = {};
            if (abuf6 && ares_parse_aaaa_reply(abuf6, alen6, &host6, nullptr, nullptr) == ARES_SUCCESS &&
                host6->h_addr_list[0])
                f.v6 = inet_ntop(AF_INET6, host6->h_addr_list[0], text6, sizeof text6);
            if (host6)
                ares_free_hostent(host6);
        });
    });
}

void AskInstance(Browse& browse, Found& f)
{
    browse.Ask(f.name, T_SRV, [&browse, &f](const unsigned char* abuf, int alen) {
        if (!abuf)
            return;
        ares_srv_reply* srv = nullptr;
        const int status = ares_parse_srv_reply(abuf, alen, &srv);
        if (status == ARES_SUCCESS && srv) {
            // NMOS orders registries by the TXT record's pri; of several SRV records the most preferred is used.
            const ares_srv_reply* best = srv;
            for (const ares_srv_reply* r = srv; r; r = r->next)
                if (r->priority < best->priority)
                    best = r;
            f.port = best->port;
            f.target = best->host;
        } else if (status == ARES_EBADRESP) {
            browse.Note("DNS-SD: ignored a malformed answer for " + f.name + " (SRV)");
        }
        if (srv)
            ares_free_data(srv);
        if (f.port != 0 && !f.target.empty())
            AskAddress(browse, f);
    });
    browse.Ask(f.name, T_TXT, [&browse, &f](const unsigned char* abuf, int alen) {
        if (!abuf)
            return;
        ares_txt_ext* txt = nullptr;
        const int status = ares_parse_txt_reply_ext(abuf, alen, &txt);
        if (status == ARES_EBADRESP)
            browse.Note("DNS-SD: ignored a malformed answer for " + f.name + " (TXT)");
        for (const ares_txt_ext* t = txt; t; t = t->next) {
            const std::string entry(reinterpret_cast<const char*>(t->txt), t->length);
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos && eq > 0)
                f.txt.emplace(Lower(entry.substr(0, eq)), entry.substr(eq + 1));  // the first of a key counts
        }
        if (txt)
            ares_free_data(txt);
    });
}

// What the node browses with: the options given, the rest from the system's configuration.
DnsSdOptions Effective(const DnsSdOptions& given)
{
    DnsSdOptions o = given;
    if (o.servers.empty() || o.domains.empty()) {
        const DnsSdOptions system = SystemDnsSd();
        if (o.servers.empty())
            o.servers = system.servers;
        if (o.domains.empty())
            o.domains = system.domains;
    }
    return o;
}

}  // namespace

DnsSdOptions SystemDnsSd(const std::string& path)
{
    InitAres();
    DnsSdOptions o;
    ares_options given{};
    given.resolvconf_path = const_cast<char*>(path.c_str());
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &given, ARES_OPT_RESOLVCONF) != ARES_SUCCESS)
        return o;
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(channel, &servers) == ARES_SUCCESS) {
        for (const ares_addr_port_node* s = servers; s; s = s->next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (!inet_ntop(s->family, &s->addr, text, sizeof text))
                continue;
            o.servers.push_back({text, static_cast<uint16_t>(s->udp_port ? s->udp_port : 53)});
        }
        ares_free_data(servers);
    }
    ares_options saved{};
    int mask = 0;
    if (ares_save_options(channel, &saved, &mask) == ARES_SUCCESS) {
        for (int i = 0; i < saved.ndomains; ++i) {
            const std::string domain = Lower(WithoutFinalDot(saved.domains[i]));
            if (!domain.empty())
                o.domains.push_back(domain);
        }
        ares_destroy_options(&saved);
    }
    ares_destroy(channel);
    return o;
}

std::optional<DnsServer> ParseDnsServer(const std::string& text)
{
    DnsServer s;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        s.address = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            port = text.substr(close + 2);
            if (port.empty())
                return std::nullopt;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        s.address = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
        if (port.empty())
            return std::nullopt;
    } else {
        s.address = text;
    }
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        const int value = std::stoi(port);
        if (value < 1 || value > 65535)
            return std::nullopt;
        s.port = static_cast<uint16_t>(value);
    }
    if (!Numeric(s.address))
        return std::nullopt;
    return s;
}

std::vector<ServiceInstance> UnicastServices(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                             const DnsLog& log)
{
    Browse browse(options.servers, std::chrono::steady_clock::now() + budget, log);
    // Each instance's record stays where it is while answers fill it in.
    std::vector<std::unique_ptr<Found>> found;
    std::set<std::string> seen;  // instance names in lower case
    for (const std::string& domain : options.domains) {
        const std::string service = "_nmos-register._tcp." + domain;
        browse.Ask(service, T_PTR, [&, service](const unsigned char* abuf, int alen) {
            std::vector<std::string> names;
            if (!abuf)
                return;
            if (!PtrNames(abuf, alen, Lower(service), names)) {
                browse.Note("DNS-SD: ignored a malformed answer for " + service + " (PTR)");
                return;
            }
            if (names.size() > kMaxInstances) {
                browse.Note("DNS-SD: " + service + " lists " + std::to_string(names.size()) +
                            " registries; the first " + std::to_string(kMaxInstances) + " are used");
                names.resize(kMaxInstances);
            }
            for (const std::string& name : names) {
                if (!seen.insert(Lower(WithoutFinalDot(name))).second)
                    continue;
                found.push_back(std::make_unique<Found>());
                found.back()->name = name;
                AskInstance(browse, *found.back());
            }
        });
    }
    browse.Run(budget);
    std::vector<ServiceInstance> services;
    for (const auto& f : found)
        services.push_back({f->name, !f->v4.empty() ? f->v4 : f->v6, f->port, f->txt, Lower(WithoutFinalDot(f->target))});
    return services;
}

std::vector<Registry> UnicastRegistries(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                        const DnsLog& log)
{
    return Registries(UnicastServices(options, budget, log));
}

std::vector<Registry> FindRegistries(const DnsSdOptions& options, const DnsLog& log,
                                     const std::function<std::vector<Registry>()>& multicast)
{
    const DnsSdOptions o = Effective(options);
    if (!o.servers.empty() && !o.domains.empty()) {
        std::vector<Registry> found = UnicastRegistries(o, kUnicastBudget, log);
        if (!found.empty()) {
            std::string where;
            for (const std::string& d : o.domains)
                where += (where.empty() ? "" : ", ") + d;
            log("DNS-SD: " + std::to_string(found.size()) + " registries found by unicast DNS in " + where);
            return found;
        }
    }
    return multicast ? multicast() : std::vector<Registry>{};
}

}  // namespace tarvo::nmos
