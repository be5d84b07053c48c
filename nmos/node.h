// SPDX-License-Identifier: GPL-3.0-or-later
// The node's IS-04 resources and its Node API's answers, without I/O.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvo::nmos {

using Json = nlohmann::json;

// A name-based UUID (version 5): the same name gives the same id in every run,
// so that a registry sees the node and its devices again after a restart.
std::string NameUuid(const std::string& name);

// "<seconds>:<nanoseconds>" now, later than any version given before.
std::string NextVersion();

// A host as a URL writes it: an IPv6 literal in brackets.
std::string UrlHost(const std::string& host);

struct NodeConfig {
    std::vector<std::string> hosts{"127.0.0.1"};  // where the APIs are reached: addresses or names, first preferred
    uint16_t port = 8080;
    std::string hostname;            // the machine's name
    bool tls = false;                // the APIs served over HTTPS and WSS
};

struct DeviceInfo {
    std::string id, version, label, description, controlPath;  // controlPath: "/x-nmos/ncp/v1.0/..."
    std::string configurationPath;  // "/x-nmos/configuration/v1.0/.../"
};

class Node {
public:
    explicit Node(NodeConfig config);

    const std::string& Id() const { return m_id; }
    // The port the APIs were bound to (when asked for any); before any device is added.
    void SetPort(uint16_t port);
    // Where the APIs are reached now; false when that is what it was. A change
    // gives the node and each device a new version, so that a registry takes it.
    bool SetHosts(std::vector<std::string> hosts);
    const std::vector<std::string>& Hosts() const { return m_config.hosts; }
    Json Self() const;
    Json Device(const DeviceInfo& d) const;

    // A converter appeared: its device's id, stable for its `identifier`.
    DeviceInfo& AddDevice(int converter, const std::string& identifier, const std::string& description);
    void RemoveDevice(int converter);
    const std::map<int, DeviceInfo>& Devices() const { return m_devices; }
    // The converter serving the control path, or -1.
    int ConverterAt(const std::string& path) const;

    struct Answer {
        int status;
        Json body;
    };
    // A GET of the Node API at `path` (without query).
    Answer Get(const std::string& path) const;

private:
    NodeConfig m_config;
    std::string m_id, m_version;
    std::map<int, DeviceInfo> m_devices;
};

}  // namespace tarvo::nmos
