// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/node.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <mutex>

namespace tarvo::nmos {

namespace {
// The namespace of our names: fixed, so that ids stay the same across versions.
constexpr boost::uuids::uuid kNamespace = {{0x6f, 0x1c, 0x3e, 0x52, 0x9a, 0x0b, 0x4d, 0x7e, 0x8c, 0x21, 0x5b, 0xd4,
                                            0x70, 0x2e, 0x13, 0xa9}};
constexpr char kNodeApi[] = "/x-nmos/node/v1.3";

// Asset tags, so that a registry tells each node and converter apart by what it is.
Json AssetTags(const std::string& manufacturer, const std::string& product, const std::string& instance,
               const char* function)
{
    const std::string asset = "urn:x-nmos:tag:asset:";
    Json tags = {{asset + "manufacturer/v1.0", {manufacturer}},
                 {asset + "product/v1.0", {product}},
                 {asset + "instance-id/v1.0", {instance}}};
    if (function)
        tags[asset + "function/v1.0"] = {function};
    return tags;
}
}  // namespace

std::string UrlHost(const std::string& host)
{
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string NameUuid(const std::string& name)
{
    boost::uuids::name_generator_sha1 generate(kNamespace);
    return boost::uuids::to_string(generate(name));
}

std::string NextVersion()
{
    static std::mutex lock;
    static int64_t last = 0;
    std::lock_guard<std::mutex> guard(lock);
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // TAI runs 37 s ahead of UTC; a version only needs to grow.
    now += int64_t{37} * 1000000000;
    if (now <= last)
        now = last + 1;
    last = now;
    return std::to_string(now / 1000000000) + ":" + std::to_string(now % 1000000000);
}

Node::Node(NodeConfig config)
    : m_config(std::move(config)),
      m_id(NameUuid("node:" + m_config.hostname + ":" + std::to_string(m_config.port))),
      m_version(NextVersion())
{
}

void Node::SetPort(uint16_t port)
{
    m_config.port = port;
    m_id = NameUuid("node:" + m_config.hostname + ":" + std::to_string(port));
}

bool Node::SetHosts(std::vector<std::string> hosts)
{
    if (hosts == m_config.hosts)
        return false;
    m_config.hosts = std::move(hosts);
    m_version = NextVersion();
    for (auto& [converter, d] : m_devices)
        d.version = NextVersion();
    return true;
}

Json Node::Self() const
{
    const std::string port = std::to_string(m_config.port);
    const std::string first = m_config.hosts.empty() ? std::string("127.0.0.1") : m_config.hosts.front();
    const std::string protocol = m_config.tls ? "https" : "http";
    const std::string base = protocol + "://" + UrlHost(first) + ":" + port + "/";
    Json endpoints = Json::array();
    for (const std::string& host : m_config.hosts)
        endpoints.push_back(
            Json{{"host", host}, {"port", m_config.port}, {"protocol", protocol}, {"authorization", false}});
    return Json{
        {"id", m_id},
        {"version", m_version},
        {"label", "TarvoNCtrl on " + m_config.hostname},
        {"description", "Tarvo N3 A converters"},
        {"tags", AssetTags("TarvoNCtrl", "tarvo-nmos", m_config.hostname + ":" + std::to_string(m_config.port), nullptr)},
        {"href", base},
        {"hostname", m_config.hostname},
        {"api",
         Json{{"versions", Json::array({"v1.3"})},
              {"endpoints", std::move(endpoints)}}},
        {"caps", Json::object()},
        {"services", Json::array()},
        {"clocks", Json::array()},
        {"interfaces", Json::array()},
    };
}

Json Node::Device(const DeviceInfo& d) const
{
    // One control per address served, as one API endpoint per address.
    Json controls = Json::array();
    for (const std::string& host : m_config.hosts)
        controls.push_back(Json{{"type", "urn:x-nmos:control:ncp/v1.0"},
                                {"href", (m_config.tls ? "wss://" : "ws://") + UrlHost(host) + ":" +
                                             std::to_string(m_config.port) + d.controlPath},
                                {"authorization", false}});
    for (const std::string& host : m_config.hosts)
        controls.push_back(Json{{"type", "urn:x-nmos:control:configuration/v1.0"},
                                {"href", (m_config.tls ? "https://" : "http://") + UrlHost(host) + ":" +
                                             std::to_string(m_config.port) + d.configurationPath},
                                {"authorization", false}});
    return Json{
        {"id", d.id},
        {"version", d.version},
        {"label", d.label},
        {"description", d.description},
        {"tags", AssetTags("Tarvo", "N3 A", d.label, "Converter")},
        {"type", "urn:x-nmos:device:generic"},
        {"node_id", m_id},
        {"senders", Json::array()},
        {"receivers", Json::array()},
        {"controls", std::move(controls)},
    };
}

DeviceInfo& Node::AddDevice(int converter, const std::string& identifier, const std::string& description)
{
    DeviceInfo& d = m_devices[converter];
    d.id = NameUuid("device:" + m_id + ":" + identifier);
    d.version = NextVersion();
    d.label = identifier;
    d.description = description;
    d.controlPath = "/x-nmos/ncp/v1.0/" + identifier;
    d.configurationPath = "/x-nmos/configuration/v1.0/" + identifier + "/";
    return d;
}

void Node::RemoveDevice(int converter)
{
    m_devices.erase(converter);
}

int Node::ConverterAt(const std::string& path) const
{
    for (const auto& [converter, d] : m_devices) {
        if (d.controlPath == path)
            return converter;
    }
    return -1;
}

Node::Answer Node::Get(const std::string& raw) const
{
    std::string path = raw;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto notFound = [] { return Answer{404, Json{{"code", 404}, {"error", "not found"}, {"debug", nullptr}}}; };
    if (path == "/")
        return {200, Json::array({"x-nmos/"})};
    if (path == "/x-nmos")
        return {200, Json::array({"node/", "configuration/"})};
    if (path == "/x-nmos/node")
        return {200, Json::array({"v1.3/"})};
    const std::string api = kNodeApi;
    if (path.rfind(api, 0) != 0)
        return notFound();
    const std::string rest = path.substr(api.size());
    if (rest.empty())
        return {200, Json::array({"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"})};
    if (rest == "/self")
        return {200, Self()};
    if (rest == "/devices") {
        Json all = Json::array();
        for (const auto& [converter, d] : m_devices)
            all.push_back(Device(d));
        return {200, all};
    }
    if (rest.rfind("/devices/", 0) == 0) {
        const std::string id = rest.substr(9);
        for (const auto& [converter, d] : m_devices) {
            if (d.id == id)
                return {200, Device(d)};
        }
        return notFound();
    }
    for (const char* kind : {"/sources", "/flows", "/senders", "/receivers"}) {
        if (rest == kind)
            return {200, Json::array()};
        if (rest.rfind(std::string(kind) + "/", 0) == 0)
            return notFound();
    }
    return notFound();
}

}  // namespace tarvo::nmos
