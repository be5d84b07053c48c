// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/dnssd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::nmos {

namespace {

constexpr std::size_t kMaxServers = 3;   // as the C library's resolver reads resolv.conf
constexpr std::size_t kMaxDomains = 6;
constexpr std::size_t kMaxInstances = 16;  // per domain: a site advertises a handful of registries
constexpr std::chrono::milliseconds kPerServer{1000};
constexpr std::chrono::milliseconds kUnicastBudget{3000};
constexpr uint16_t kUdpPayload = 1232;  // bytes: answers this size pass any path unfragmented
constexpr std::size_t kMaxAnswer = 4096;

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

// The question's name as a lower-case dotted string, and where the question ends; 0 when malformed.
std::size_t QuestionName(std::span<const uint8_t> m, std::string& name)
{
    std::size_t at = 12;
    while (at < m.size()) {
        const uint8_t len = m[at];
        if (len == 0)
            return at + 1;
        if ((len & 0xC0) != 0 || at + 1 + len > m.size() || name.size() + len + 1 > 255)
            return 0;  // a question's name is never compressed
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(&m[at + 1]), len);
        at += 1 + len;
    }
    return 0;
}

struct Sockaddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::optional<Sockaddr> ToSockaddr(const DnsServer& s)
{
    Sockaddr a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET, s.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(s.port);
        a.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, s.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(s.port);
        a.length = sizeof *v6;
    } else {
        return std::nullopt;
    }
    return a;
}

std::string Name(const DnsServer& s)
{
    return (s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address) + ":" +
           std::to_string(s.port);
}

const char* TypeName(uint16_t type)
{
    switch (type) {
    case dns::kPtr:
        return "PTR";
    case dns::kSrv:
        return "SRV";
    case dns::kTxt:
        return "TXT";
    case dns::kA:
        return "A";
    default:
        return "AAAA";
    }
}

class Resolver {
public:
    Resolver(const std::vector<DnsServer>& servers, std::chrono::steady_clock::time_point until, const DnsLog& log)
        : m_servers(servers), m_until(until), m_log(log), m_random(std::random_device{}())
    {
    }

    // The servers in order until one answers; the answer's bytes, or nothing.
    std::optional<std::vector<uint8_t>> Ask(const std::string& name, uint16_t type)
    {
        for (const DnsServer& server : m_servers) {
            if (std::chrono::steady_clock::now() >= m_until)
                return std::nullopt;
            if (auto answer = AskOne(server, name, type))
                return answer;
        }
        return std::nullopt;
    }

private:
    std::optional<std::vector<uint8_t>> AskOne(const DnsServer& server, const std::string& name, uint16_t type)
    {
        const auto to = ToSockaddr(server);
        if (!to)
            return std::nullopt;
        const int fd = socket(to->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::nullopt;
        std::optional<std::vector<uint8_t>> result;
        // Connected: the kernel passes on only datagrams from the server's address and port,
        // and a server that is not there shows as ECONNREFUSED at once instead of a time-out.
        const uint16_t id = static_cast<uint16_t>(m_random());
        const auto query = DnsQuery(id, name, type, dns::kClassIn, 0x0100, kUdpPayload);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to->storage), to->length) != 0 ||
            send(fd, query.data(), query.size(), 0) < 0) {
            m_log("DNS-SD: cannot ask the DNS server at " + Name(server) + ": " + std::strerror(errno));
            close(fd);
            return std::nullopt;
        }
        const auto until = std::min(m_until, std::chrono::steady_clock::now() + kPerServer);
        std::vector<uint8_t> buffer(kMaxAnswer);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                m_log("DNS-SD: the DNS server at " + Name(server) + " did not answer in time");
                break;
            }
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                m_log("DNS-SD: the DNS server at " + Name(server) + " cannot be reached: " + std::strerror(errno));
                break;
            }
            if (static_cast<std::size_t>(n) > buffer.size()) {
                m_log("DNS-SD: ignored an answer from " + Name(server) + " larger than " +
                      std::to_string(kMaxAnswer) + " bytes");
                continue;
            }
            const std::span<const uint8_t> message(buffer.data(), static_cast<std::size_t>(n));
            const DnsAnswer kind = CheckDnsAnswer(message, id, Lower(name), type);
            if (kind == DnsAnswer::Foreign) {
                m_log("DNS-SD: ignored a message from " + Name(server) + " that does not answer the query for " +
                      name);
                continue;
            }
            if (kind == DnsAnswer::Refused) {
                m_log("DNS-SD: the DNS server at " + Name(server) + " failed or refused the query for " + name);
                break;
            }
            if (message.size() > 2 && (message[2] & 0x02))
                m_log("DNS-SD: the answer for " + name + " from " + Name(server) + " was truncated; some "
                      "registries may be missing");
            result.emplace(message.begin(), message.end());
            break;
        }
        close(fd);
        return result;
    }

    const std::vector<DnsServer>& m_servers;
    std::chrono::steady_clock::time_point m_until;
    const DnsLog& m_log;
    std::mt19937 m_random;
};

std::string ReadFile(const char* path)
{
    std::ifstream in(path);
    std::string text(64 * 1024, '\0');  // far beyond any real resolv.conf
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// What the node browses with: the options given, the rest from the system's configuration.
DnsSdOptions Effective(const DnsSdOptions& given)
{
    DnsSdOptions o = given;
    if (o.servers.empty() || o.domains.empty()) {
        const DnsSdOptions system = ReadResolvConf(ReadFile("/etc/resolv.conf"));
        if (o.servers.empty())
            o.servers = system.servers;
        if (o.domains.empty())
            o.domains = system.domains;
    }
    if (o.domains.empty()) {
        // As the C library does: the host name's domain when resolv.conf names none.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) {
            const std::string name = WithoutFinalDot(host);
            const std::size_t dot = name.find('.');
            if (dot != std::string::npos && dot + 1 < name.size())
                o.domains.push_back(Lower(name.substr(dot + 1)));
        }
    }
    return o;
}

}  // namespace

DnsSdOptions ReadResolvConf(std::string_view text)
{
    DnsSdOptions o;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#' || key[0] == ';')
            continue;
        if (key == "nameserver") {
            std::string address;
            // An IPv6 link-local server's zone (fe80::1%eth0) is not kept: such servers are left out.
            if (words >> address && o.servers.size() < kMaxServers && ToSockaddr({address, 53}))
                o.servers.push_back({address, 53});
        } else if (key == "search" || key == "domain") {
            o.domains.clear();  // the last of these lines wins
            std::string domain;
            while (words >> domain && o.domains.size() < kMaxDomains) {
                if (domain[0] == '#' || domain[0] == ';')
                    break;
                domain = Lower(WithoutFinalDot(domain));
                if (!domain.empty())
                    o.domains.push_back(domain);
            }
        }
    }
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
    if (!ToSockaddr(s))
        return std::nullopt;
    return s;
}

DnsAnswer CheckDnsAnswer(std::span<const uint8_t> m, uint16_t id, const std::string& name, uint16_t type)
{
    if (m.size() < 12 || (m[0] << 8 | m[1]) != id || !(m[2] & 0x80) || (m[2] & 0x78) != 0)
        return DnsAnswer::Foreign;  // short, another id, a query, or another opcode
    if ((m[4] << 8 | m[5]) != 1)
        return DnsAnswer::Foreign;
    std::string asked;
    const std::size_t end = QuestionName(m, asked);
    if (end == 0 || end + 4 > m.size() || Lower(asked) != name || (m[end] << 8 | m[end + 1]) != type ||
        (m[end + 2] << 8 | m[end + 3]) != dns::kClassIn)
        return DnsAnswer::Foreign;
    switch (m[3] & 0x0F) {
    case 0:
        return DnsAnswer::Records;
    case 3:
        return DnsAnswer::NoSuchName;
    default:
        return DnsAnswer::Refused;
    }
}

std::vector<Registry> UnicastRegistries(const DnsSdOptions& options, std::chrono::milliseconds budget,
                                        const DnsLog& log)
{
    Resolver resolver(options.servers, std::chrono::steady_clock::now() + budget, log);
    DnsRecords records;
    const auto read = [&](const std::string& name, uint16_t type, const std::string& service) {
        const auto answer = resolver.Ask(name, type);
        if (answer && !ReadDnsMessage(*answer, records, service))
            log("DNS-SD: ignored a malformed answer for " + name + " (" + TypeName(type) + ")");
    };
    for (const std::string& domain : options.domains) {
        const std::string service = "_nmos-register._tcp." + domain;
        const std::size_t known = records.instances.size();
        read(service, dns::kPtr, service);
        if (records.instances.size() - known > kMaxInstances) {
            log("DNS-SD: " + service + " lists " + std::to_string(records.instances.size() - known) +
                " registries; the first " + std::to_string(kMaxInstances) + " are used");
            records.instances.resize(known + kMaxInstances);
        }
        for (std::size_t i = known; i < records.instances.size(); ++i) {
            const std::string instance = records.instances[i];
            // Servers may give SRV, TXT and addresses with the PTR answer already.
            if (records.services[instance].port == 0)
                read(instance, dns::kSrv, service);
            if (records.services[instance].txt.empty())
                read(instance, dns::kTxt, service);
            const std::string target = records.services[instance].target;
            if (target.empty() || records.addresses.count(target) || records.addresses6.count(target))
                continue;
            read(target, dns::kA, service);
            if (!records.addresses.count(target))
                read(target, dns::kAaaa, service);
        }
    }
    return Registries(records);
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
