// SPDX-License-Identifier: GPL-3.0-or-later
// DNS messages built by hand for the node's DNS-SD tests, byte by byte as a
// server would send them, so that the readers meet the wire format and not
// their own writer's idea of it; and a DNS server on the loopback, over UDP and
// TCP on one port, that answers as a test tells it to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::nmos::testing {

using Bytes = std::vector<uint8_t>;

// Record types, as the wire numbers them.
namespace rr {
constexpr unsigned kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;
}  // namespace rr

// A name as uncompressed labels; a backslash keeps the dot after it inside its label.
inline void PutName(Bytes& b, const std::string& name)
{
    std::string label;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label.empty())
                break;
            b.push_back(static_cast<uint8_t>(label.size()));
            b.insert(b.end(), label.begin(), label.end());
            label.clear();
        } else {
            if (name[i] == '\\' && i + 1 < name.size())
                ++i;
            label += name[i];
        }
    }
    b.push_back(0);
}

inline void PutU16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// An SRV record's data: priority and weight 0, then the port and the target.
inline Bytes SrvData(unsigned port, const std::string& target)
{
    Bytes srv;
    PutU16(srv, 0);
    PutU16(srv, 0);
    PutU16(srv, port);
    PutName(srv, target);
    return srv;
}

// A TXT record's data: each entry behind its length.
inline Bytes TxtData(const std::vector<std::string>& entries)
{
    Bytes txt;
    for (const std::string& e : entries) {
        txt.push_back(static_cast<uint8_t>(e.size()));
        txt.insert(txt.end(), e.begin(), e.end());
    }
    return txt;
}

// A response of id 0 holding answers of class IN and one time to live, counted
// as they are added.
struct DnsResponse {
    Bytes b;
    unsigned ttl;
    // flags: 0x8400 an authoritative multicast answer, 0x8180 a unicast one
    // with recursion desired and available.
    DnsResponse(unsigned flags, unsigned time_to_live) : b(12, 0), ttl(time_to_live)
    {
        b[2] = static_cast<uint8_t>(flags >> 8);
        b[3] = static_cast<uint8_t>(flags);
    }
    DnsResponse& Record(const std::string& name, unsigned type, const Bytes& data)
    {
        PutName(b, name);
        PutU16(b, type);
        PutU16(b, 1);
        PutU16(b, ttl >> 16);
        PutU16(b, ttl & 0xFFFF);
        PutU16(b, static_cast<unsigned>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        const unsigned answers = (unsigned{b[6]} << 8 | b[7]) + 1;
        b[6] = static_cast<uint8_t>(answers >> 8);
        b[7] = static_cast<uint8_t>(answers);
        return *this;
    }
};

// A query's id and question, as the server under test reads them.
struct DnsQuestion {
    uint16_t id = 0;
    std::string name;  // lower case, no final dot; a dot inside a label behind a backslash
    unsigned type = 0;
    bool extra = false;  // with records after the question (EDNS's OPT)
};

inline std::optional<DnsQuestion> ReadQuestion(const Bytes& m)
{
    if (m.size() < 12 || (m[4] << 8 | m[5]) != 1)
        return std::nullopt;
    DnsQuestion q{static_cast<uint16_t>(m[0] << 8 | m[1]), {}, 0, (m[10] << 8 | m[11]) > 0};
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) {
        if (at + 1 + m[at] > m.size())
            return std::nullopt;
        if (!q.name.empty())
            q.name += '.';
        for (std::size_t i = 0; i < m[at]; ++i) {
            const char c = static_cast<char>(std::tolower(m[at + 1 + i]));
            if (c == '.' || c == '\\')
                q.name += '\\';
            q.name += c;
        }
        at += 1 + m[at];
    }
    if (at + 5 > m.size())
        return std::nullopt;
    q.type = unsigned{m[at + 1]} << 8 | m[at + 2];
    return q;
}

// The start of the answer to `q`: its id and question; rcode in the low bits of `flags`.
inline DnsResponse Reply(const DnsQuestion& q, unsigned flags = 0x8180)
{
    DnsResponse r(flags, 60);
    r.b[0] = static_cast<uint8_t>(q.id >> 8);
    r.b[1] = static_cast<uint8_t>(q.id);
    r.b[5] = 1;
    PutName(r.b, q.name);
    PutU16(r.b, q.type);
    PutU16(r.b, 1);
    return r;
}

// A DNS server on 127.0.0.1, UDP and TCP on one port. For each question `answer`
// gives the messages to send, in order (none: silence); over TCP with `drip` set,
// each goes out a byte at a time, `drip` apart.
class FakeDnsServer {
public:
    using Answer = std::function<std::vector<Bytes>(const DnsQuestion& q, bool overTcp)>;

    explicit FakeDnsServer(Answer answer, std::chrono::milliseconds drip = {})
        : m_answer(std::move(answer)), m_drip(drip)
    {
        for (int attempt = 0; attempt < 20 && m_tcp < 0; ++attempt) {
            m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof a;
            if (bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                getsockname(m_udp, reinterpret_cast<sockaddr*>(&a), &length) != 0)
                throw std::runtime_error("the fake DNS server cannot bind");
            m_port = ntohs(a.sin_port);
            m_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_tcp, 8) != 0) {
                close(m_tcp);  // the TCP port of that number is taken: another pair
                close(m_udp);
                m_tcp = m_udp = -1;
            }
        }
        if (m_tcp < 0)
            throw std::runtime_error("the fake DNS server finds no free port");
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeDnsServer()
    {
        m_stop = true;
        m_thread.join();
        for (const auto& [fd, buffer] : m_connections)
            close(fd);
        close(m_tcp);
        close(m_udp);
    }
    FakeDnsServer(const FakeDnsServer&) = delete;
    FakeDnsServer& operator=(const FakeDnsServer&) = delete;

    uint16_t Port() const { return m_port; }
    // The questions asked so far, and whether over TCP.
    std::vector<std::pair<DnsQuestion, bool>> Asked() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_asked;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            std::vector<pollfd> fds = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            for (const auto& [fd, buffer] : m_connections)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                Bytes m(65536);
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(m_udp, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    m.resize(static_cast<std::size_t>(n));
                    for (const Bytes& out : Answers(m, false))
                        sendto(m_udp, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int fd = accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    m_connections[fd];
            }
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents)
                    ReadTcp(fds[i].fd);
        }
    }

    void ReadTcp(int fd)
    {
        uint8_t chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            close(fd);
            m_connections.erase(fd);
            return;
        }
        Bytes& buffer = m_connections[fd];
        buffer.insert(buffer.end(), chunk, chunk + n);
        while (buffer.size() >= 2 && buffer.size() >= 2u + (buffer[0] << 8 | buffer[1])) {
            const Bytes m(buffer.begin() + 2, buffer.begin() + 2 + (buffer[0] << 8 | buffer[1]));
            buffer.erase(buffer.begin(), buffer.begin() + 2 + static_cast<long>(m.size()));
            for (const Bytes& answer : Answers(m, true)) {
                Bytes out;
                PutU16(out, static_cast<unsigned>(answer.size()));
                out.insert(out.end(), answer.begin(), answer.end());
                if (m_drip.count() == 0) {
                    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                    continue;
                }
                for (std::size_t i = 0; i < out.size() && !m_stop; ++i) {
                    if (send(fd, &out[i], 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(m_drip);
                }
            }
        }
    }

    std::vector<Bytes> Answers(const Bytes& query, bool overTcp)
    {
        const auto q = ReadQuestion(query);
        if (!q)
            return {};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_asked.emplace_back(*q, overTcp);
        }
        return m_answer(*q, overTcp);
    }

    Answer m_answer;
    std::chrono::milliseconds m_drip;
    int m_udp = -1, m_tcp = -1;
    uint16_t m_port = 0;
    std::map<int, Bytes> m_connections;  // accepted, with what has come so far
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<std::pair<DnsQuestion, bool>> m_asked;
    std::thread m_thread;
};

}  // namespace tarvo::nmos::testing
