// SPDX-License-Identifier: GPL-3.0-or-later
// DNS messages built by hand for the node's DNS-SD tests, byte by byte as a
// server would send them, so that the readers meet the wire format and not
// their own writer's idea of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::nmos::testing {

using Bytes = std::vector<uint8_t>;

// A name as uncompressed labels.
inline void PutName(Bytes& b, const std::string& name)
{
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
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

}  // namespace tarvo::nmos::testing
