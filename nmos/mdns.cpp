// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/mdns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::nmos {

namespace {


std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

struct Reader {
    std::span<const uint8_t> m;
    std::size_t at = 0;
    bool ok = true;

    uint16_t U16()
    {
        if (at + 2 > m.size()) {
            ok = false;
            return 0;
        }
        const uint16_t v = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
        at += 2;
        return v;
    }
    // A name, following compression pointers a bounded number of times.
    std::string Name()
    {
        std::string name;
        std::size_t pos = at;
        bool jumped = false;
        for (int hops = 0; hops < 32; ++hops) {
            if (pos >= m.size())
                break;
            const uint8_t len = m[pos];
            if (len == 0) {
                if (!jumped)
                    at = pos + 1;
                return name;
            }
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= m.size())
                    break;
                if (!jumped)
                    at = pos + 2;
                jumped = true;
                pos = static_cast<std::size_t>((len & 0x3F) << 8 | m[pos + 1]);
                continue;
            }
            if ((len & 0xC0) != 0 || pos + 1 + len > m.size() || name.size() + len + 1 > 255)
                break;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(&m[pos + 1]), len);
            pos += 1 + len;
        }
        ok = false;
        return {};
    }
};

}  // namespace

std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, uint16_t type, uint16_t qclass, uint16_t flags,
                              uint16_t udpPayload)
{
    const auto u16 = [](std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    };
    std::vector<uint8_t> q;
    u16(q, id);
    u16(q, flags);
    u16(q, 1);  // one question
    u16(q, 0);
    u16(q, 0);
    u16(q, udpPayload ? 1 : 0);
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        // A label longer than DNS allows is cut rather than sent as a pointer-like length.
        const std::size_t len = std::min<std::size_t>(dot - start, 63);
        q.push_back(static_cast<uint8_t>(len));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(start + len));
        start = dot + 1;
    }
    q.push_back(0);
    u16(q, type);
    u16(q, qclass);
    if (udpPayload) {
        q.push_back(0);  // the root name
        u16(q, dns::kOpt);
        u16(q, udpPayload);
        u16(q, 0);
        u16(q, 0);  // extended rcode, version, flags
        u16(q, 0);  // no options
    }
    return q;
}

std::vector<uint8_t> RegistryQuery()
{
    return DnsQuery(0, kLocalRegistryService, dns::kPtr, 0x8000 | dns::kClassIn, 0);  // the unicast-response bit
}

bool ReadDnsMessage(std::span<const uint8_t> message, DnsRecords& records, const std::string& service)
{
    Reader r{message};
    r.U16();
    const uint16_t flags = r.U16();
    const uint16_t questions = r.U16();
    const uint16_t answers = r.U16(), authority = r.U16(), additional = r.U16();
    if (!r.ok || !(flags & 0x8000))
        return false;  // not a response
    for (int i = 0; i < questions && r.ok; ++i) {
        r.Name();
        r.U16();
        r.U16();
    }
    DnsRecords found = records;
    for (int i = 0; i < answers + authority + additional && r.ok; ++i) {
        const std::string name = Lower(r.Name());
        const uint16_t type = r.U16();
        r.U16();  // class
        r.U16();
        r.U16();  // ttl
        const uint16_t length = r.U16();
        if (!r.ok || r.at + length > message.size())
            return false;
        const std::size_t end = r.at + length;
        if (type == dns::kPtr && name == service) {
            const std::string instance = Lower(r.Name());
            if (std::find(found.instances.begin(), found.instances.end(), instance) == found.instances.end())
                found.instances.push_back(instance);
        } else if (type == dns::kSrv) {
            r.U16();
            r.U16();  // priority, weight: NMOS uses the TXT record's pri instead
            found.services[name].port = r.U16();
            found.services[name].target = Lower(r.Name());
        } else if (type == dns::kTxt) {
            auto& txt = found.services[name].txt;
            std::size_t at = r.at;
            while (at < end) {
                const std::size_t len = message[at];
                if (at + 1 + len > end)
                    return false;
                const std::string entry(reinterpret_cast<const char*>(&message[at + 1]), len);
                const std::size_t eq = entry.find('=');
                if (eq != std::string::npos)
                    txt[Lower(entry.substr(0, eq))] = entry.substr(eq + 1);
                at += 1 + len;
            }
        } else if (type == dns::kA && length == 4) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &message[r.at], text, sizeof text);
            found.addresses[name] = text;
        } else if (type == dns::kAaaa && length == 16) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, &message[r.at], text, sizeof text);
            found.addresses6[name] = text;
        }
        if (!r.ok)
            return false;
        r.at = end;
    }
    if (!r.ok)
        return false;
    records = std::move(found);
    return true;
}

std::vector<Registry> Registries(const DnsRecords& records)
{
    std::vector<ServiceInstance> services;
    for (const std::string& instance : records.instances) {
        auto s = records.services.find(instance);
        if (s == records.services.end())
            continue;
        ServiceInstance a{instance, {}, s->second.port, s->second.txt, s->second.target};
        // IPv4 where the host has both: the node's own default listening address is IPv4.
        if (auto v4 = records.addresses.find(s->second.target); v4 != records.addresses.end())
            a.address = v4->second;
        else if (auto v6 = records.addresses6.find(s->second.target); v6 != records.addresses6.end())
            a.address = v6->second;
        services.push_back(std::move(a));
    }
    return nmos::Registries(services);
}

std::vector<Registry> BrowseRegistries(std::chrono::milliseconds wait)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    const std::vector<uint8_t> query = RegistryQuery();
    // Answers come back to this port (a one-shot query, as DNS-SD allows).
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    DnsRecords records;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buffer[9000];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            ReadDnsMessage(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), records);
    }
    close(fd);
    return Registries(records);
}

}  // namespace tarvo::nmos
