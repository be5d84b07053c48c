// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/registration.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace tarvo::nmos {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr char kApi[] = "/x-nmos/registration/v1.3";
// A registry that does not answer in this time is treated as gone: the next one is tried.
constexpr std::chrono::seconds kRequestTimeout{2};
constexpr std::chrono::seconds kRetry{1};
}  // namespace

Registration::Registration(std::vector<Registry> given, Discover discover, Log log)
    : m_given(std::move(given)), m_discover(std::move(discover)), m_log(std::move(log))
{
    m_thread = std::thread([this] { Loop(); });
}

Registration::~Registration()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Registration::Update(Json node, std::map<std::string, Json> devices)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_node = std::move(node);
        m_devices = std::move(devices);
        m_changed = true;
    }
    m_wake.notify_all();
}

bool Registration::Wait(std::chrono::steady_clock::duration d)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, d, [this] { return m_stopping || m_changed; });
    return !m_stopping;
}

bool Registration::Pause(std::chrono::steady_clock::duration d)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, d, [this] { return m_stopping; });
    return !m_stopping;
}

int Registration::Send(const Registry& r, const std::string& method, const std::string& target, const Json* body)
{
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(kRequestTimeout);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(r.host), r.port));
        http::request<http::string_body> req{http::string_to_verb(method), std::string(kApi) + target, 11};
        req.set(http::field::host, r.host + ":" + std::to_string(r.port));
        req.set(http::field::user_agent, "tarvo-nmos");
        if (body) {
            req.set(http::field::content_type, "application/json");
            req.body() = body->dump();
        }
        req.prepare_payload();
        stream.expires_after(kRequestTimeout);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> res;
        res.body_limit(1024 * 1024);
        http::read(stream, buffer, res);
        beast::error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        return static_cast<int>(res.get().result_int());
    } catch (const std::exception&) {
        return -1;
    }
}

bool Registration::RegisterAll(const Registry& r)
{
    Json node;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        node = m_node;
    }
    if (node.is_null())
        return false;
    const Json body = {{"type", "node"}, {"data", node}};
    int status = Send(r, "POST", "/resource", &body);
    if (status == 200) {
        // The registry still held an earlier registration of this node, perhaps with
        // devices long gone: it is deleted, and the node registered afresh.
        const int deleted = Send(r, "DELETE", "/resource/nodes/" + node["id"].get<std::string>(), nullptr);
        if (deleted != 204 && deleted != 404)
            return false;
        status = Send(r, "POST", "/resource", &body);
    }
    if (status != 201)
        return false;
    m_postedNode = node["version"].get<std::string>();
    m_posted.clear();
    return SyncDevices(r);
}

bool Registration::SyncDevices(const Registry& r)
{
    std::map<std::string, Json> devices;
    Json node;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        devices = m_devices;
        node = m_node;
        m_changed = false;
    }
    // The node changes too (where it is reached): the registry is given it again.
    if (node.is_object() && node["version"] != m_postedNode) {
        const Json body = {{"type", "node"}, {"data", node}};
        const int status = Send(r, "POST", "/resource", &body);
        if (status != 200 && status != 201)
            return false;
        m_postedNode = node["version"].get<std::string>();
    }
    for (const auto& [id, device] : devices) {
        auto it = m_posted.find(id);
        if (it != m_posted.end() && it->second == device["version"])
            continue;
        const Json body = {{"type", "device"}, {"data", device}};
        const int status = Send(r, "POST", "/resource", &body);
        if (status != 200 && status != 201)
            return false;
        m_posted[id] = device["version"].get<std::string>();
    }
    for (auto it = m_posted.begin(); it != m_posted.end();) {
        if (devices.count(it->first)) {
            ++it;
            continue;
        }
        const int status = Send(r, "DELETE", "/resource/devices/" + it->first, nullptr);
        if (status < 0 || status >= 500)
            return false;
        it = m_posted.erase(it);  // 204, or 404: the registry no longer has it either way
    }
    return true;
}

std::vector<Registry> Registration::Browse()
{
    // A browse is repeated every few seconds while no registry answers: only what
    // differs from the last browse is logged, so a DNS server that is down is told once.
    std::vector<std::string> lines;
    std::vector<Registry> found = m_discover([&lines](const std::string& line) { lines.push_back(line); });
    for (const std::string& line : lines)
        if (std::find(m_browseLines.begin(), m_browseLines.end(), line) == m_browseLines.end())
            m_log(line);
    m_browseLines = std::move(lines);
    return found;
}

void Registration::Loop()
{
    std::vector<Registry> registries;
    std::size_t current = 0;
    bool registered = false;  // with some registry: a new one gets a heartbeat first
    bool tried = false;
    std::string nodeId;
    auto lastBeat = std::chrono::steady_clock::now() - kHeartbeat;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
            if (m_node.is_object())
                nodeId = m_node["id"].get<std::string>();
        }
        if (nodeId.empty()) {
            if (!Wait(std::chrono::milliseconds(200)))
                return;
            continue;
        }
        if (current >= registries.size()) {
            // Every registry failed, or none was found: a pause before the next round, or a
            // site whose registries are all down would be asked in a tight loop (a unicast
            // browse takes a few milliseconds). Devices changing do not cut it short.
            if (tried && !Pause(kRetry))
                return;
            registries = !m_given.empty() ? m_given : Browse();
            current = 0;
            tried = true;
            if (registries.empty())
                continue;
        }
        const Registry& r = registries[current];
        const std::string name = r.host + ":" + std::to_string(r.port);
        if (!registered) {
            if (RegisterAll(r)) {
                registered = true;
                lastBeat = std::chrono::steady_clock::now();
                m_log("registered with the registry at " + name);
            } else {
                m_log("cannot register with the registry at " + name + "; trying the next");
                ++current;
                continue;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastBeat >= kHeartbeat) {
            const int status = Send(r, "POST", "/health/nodes/" + nodeId, nullptr);
            lastBeat = now;
            if (status == 404) {
                m_log("the registry at " + name + " lost the node; registering again");
                registered = false;
                continue;
            }
            if (status != 200) {
                m_log("the registry at " + name + " does not answer; trying the next");
                ++current;
                lastBeat = now - kHeartbeat;  // the next one hears from the node at once
                continue;
            }
        }
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            changed = m_changed;
        }
        if (changed && !SyncDevices(r)) {
            m_log("the registry at " + name + " refused a device; trying the next");
            ++current;
            continue;
        }
        if (!Wait(lastBeat + kHeartbeat - std::chrono::steady_clock::now()))
            return;
    }
}

}  // namespace tarvo::nmos
