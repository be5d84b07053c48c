// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/server.h"

#include "device/device_manager.h"
#include "nmos/addresses.h"
#include "nmos/avahi.h"
#include "nmos/configuration.h"
#include "nmos/control.h"
#include "nmos/labels.h"
#include "nmos/node.h"
#include "nmos/registration.h"
#include "nmos/tls.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <net/if.h>
#include <sys/socket.h>
#include <set>
#include <unistd.h>

namespace tarvo::nmos {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using tarvo::device::ConverterEvent;

namespace {
// How often a wildcard listen looks again at the machine's addresses.
constexpr std::chrono::seconds kAddressInterval{5};
// How long a browse just started is given to hear the link's registries and resolve them.
constexpr std::chrono::milliseconds kMdnsSettle{1500};

std::string Joined(const std::vector<std::string>& list)
{
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}
// Who holds the connections served: every one, and each client address's.
struct Counts {
    std::size_t total = 0;
    std::map<asio::ip::address, std::size_t> perClient;
    std::set<asio::ip::address> capped;  // logged at its cap; told again once it has let go of everything
    bool overallCapped = false;
};

// One connection's place among the bounded number served; handed on from HTTP to WebSocket.
class Slot {
public:
    Slot(Counts* counts, asio::ip::address client) : m_counts(counts), m_client(client)
    {
        ++m_counts->total;
        ++m_counts->perClient[m_client];
    }
    Slot(Slot&& other) noexcept : m_counts(std::exchange(other.m_counts, nullptr)), m_client(other.m_client) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot()
    {
        if (!m_counts)
            return;
        --m_counts->total;
        if (--m_counts->perClient[m_client] == 0) {
            m_counts->perClient.erase(m_client);
            m_counts->capped.erase(m_client);
        }
    }

private:
    Counts* m_counts;
    asio::ip::address m_client;
};

// An IPv4 peer on an IPv6 socket counts as the IPv4 address it is.
asio::ip::address Plain(const asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

struct Server::Impl {
    class Peer;
    template <class Stream>
    class HttpSession;
    template <class Stream>
    class WsSession;

    ServerOptions o;
    Log log;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    tcp::acceptor plainAcceptor{ioc};  // with TLS, plain HTTP too only when asked for
    std::shared_ptr<asio::ssl::context> tls;        // the APIs' certificates; null: plain HTTP
    std::shared_ptr<asio::ssl::context> tlsClient;  // what registries' certificates are checked against
    Node node;
    std::map<int, std::unique_ptr<Control>> controls;  // by converter
    std::map<uint64_t, std::shared_ptr<Peer>> sessions;
    std::unique_ptr<tarvo::device::Converters> converters;
    std::unique_ptr<Avahi> avahi;
    std::unique_ptr<Registration> registration;
    bool registered = false;         // by some registry: then the node is not announced
    ResourceVersions versions;       // announced while peer-to-peer
    Json lastSelf;
    std::map<std::string, Json> lastDevices;
    Counts connections;
    uint64_t nextSession = 1;
    ListenPlan plan;
    asio::steady_timer addressTimer{ioc};
    bool addressesCut = false;  // said once
    LabelStore labels{o.stateDir, log};
    std::map<int, std::pair<std::string, Json>> keptLabels;  // by converter: its key and the labels as kept
    Configuration configuration{Configuration::Hooks{
        [this] {
            std::vector<Configuration::Device> served;
            for (const auto& [converter, d] : node.Devices()) {
                auto control = controls.find(converter);
                std::string name = d.configurationPath.substr(Configuration::kVersionPath.size());
                name.pop_back();  // its slash
                if (control != controls.end())
                    served.push_back({name, converter, control->second.get()});
            }
            return served;
        },
        [this](const Output& out) { Deliver(out); }, [this](int converter) { KeepLabels(converter); }}};

    Impl(ServerOptions options, tarvo::device::Converters::MakeManager makeManager, Log logger)
        : o(std::move(options)), log(std::move(logger)),
          node(NodeConfig{{"127.0.0.1"}, o.port, o.hostname, !o.tlsChains.empty()})
    {
        converters = std::make_unique<tarvo::device::Converters>(
            std::move(makeManager),
            [this](ConverterEvent ev) { asio::post(ioc, [this, ev = std::move(ev)] { OnEvent(ev); }); }, log,
            o.interval, o.identify);
    }
    ~Impl()
    {
        registration.reset();
        avahi.reset();
        converters.reset();
        sessions.clear();
    }

    void Accept(tcp::acceptor& on, bool secure);
    beast::error_code Bind(tcp::acceptor& on, uint16_t port);
    void ReloadTls();
    void OnEvent(const ConverterEvent& ev);
    void Deliver(const Output& out);
    void UpdatePolling();
    void UpdateRegistry();
    void UpdateAnnouncement();
    void FollowAddresses(bool again);
    void KeepLabels(int converter);
    void Closed(uint64_t session, int converter);
    http::response<http::string_body> Answer(const http::request<http::string_body>& req, bool secure);
};

// A control connection as the node's list holds it, whether plain or over TLS.
class Server::Impl::Peer {
public:
    virtual ~Peer() = default;
    virtual void Send(const std::string& text) = 0;
    virtual void Close() = 0;
};

template <class Stream>
class Server::Impl::WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Impl& impl, Stream&& stream, Slot slot, int converter)
        : m_impl(impl), m_ws(std::move(stream)), m_slot(std::move(slot)), m_converter(converter),
          m_id(impl.nextSession++), m_idle(impl.ioc)
    {
    }
    using std::enable_shared_from_this<WsSession<Stream>>::shared_from_this;

    void Start(http::request<http::string_body> req)
    {
        // A peer from which nothing comes, not even a pong, is let go after half the idle time.
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = m_impl.o.request;
        timeout.idle_timeout = m_impl.o.idle / 2;
        timeout.keep_alive_pings = true;
        m_ws.set_option(timeout);
        m_ws.read_message_max(m_impl.o.maxMessage);
        m_ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            self->m_impl.sessions[self->m_id] = self;
            self->Idle();
            self->Read();
        });
    }

    void Send(const std::string& text) override
    {
        if (m_closing)
            return;
        // A controller that does not read its messages is let go, not buffered without end. The
        // message being written counts too; a single one of any size is let through.
        if (m_queue.size() >= m_impl.o.maxQueued ||
            (!m_queue.empty() && m_queuedBytes + text.size() > m_impl.o.maxQueuedBytes)) {
            m_impl.log("a controller fell " + std::to_string(m_queue.size()) + " messages (" +
                       std::to_string(m_queuedBytes) + " bytes) behind; closing it");
            Close();
            return;
        }
        m_queuedBytes += text.size();
        m_queue.push_back(text);
        if (m_queue.size() == 1)
            Write();
    }

    void Close() override
    {
        if (m_closing)
            return;
        m_closing = true;
        m_idle.cancel();
        m_queue.clear();
        m_queuedBytes = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).close();
        m_impl.Closed(m_id, m_converter);
    }

private:
    // A connection that sends no command and holds no subscription keeps a place others may need.
    void Idle()
    {
        m_idle.expires_after(m_impl.o.idle);
        m_idle.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_closing)
                return;
            auto it = self->m_impl.controls.find(self->m_converter);
            if (it != self->m_impl.controls.end() && it->second->Subscribed(self->m_id))
                self->Idle();
            else
                self->Close();
        });
    }

    void Read()
    {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            self->Idle();
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            auto it = self->m_impl.controls.find(self->m_converter);
            if (it != self->m_impl.controls.end()) {
                Output out;
                it->second->Handle(self->m_id, text, out);
                self->m_impl.KeepLabels(self->m_converter);
                self->m_impl.Deliver(out);
                self->m_impl.UpdatePolling();
            }
            if (!self->m_closing)
                self->Read();
        });
    }

    void Write()
    {
        m_ws.text(true);
        m_ws.async_write(asio::buffer(m_queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            if (self->m_queue.empty())
                return;  // closed meanwhile
            self->m_queuedBytes -= self->m_queue.front().size();
            self->m_queue.pop_front();
            if (!self->m_queue.empty())
                self->Write();
        });
    }

    Impl& m_impl;
    websocket::stream<Stream> m_ws;
    Slot m_slot;
    int m_converter;
    uint64_t m_id;
    asio::steady_timer m_idle;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_closing = false;
};

// HTTP on a plain stream, or on TLS once the handshake is done; upgraded to a WebSocket over the same.
template <class Stream>
class Server::Impl::HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    static constexpr bool kSecure = std::is_same_v<Stream, TlsStream>;
    template <class... StreamArgs>
    HttpSession(Impl& impl, Slot slot, StreamArgs&&... streamArgs)
        : m_impl(impl), m_stream(std::forward<StreamArgs>(streamArgs)...), m_slot(std::move(slot))
    {
    }
    using std::enable_shared_from_this<HttpSession<Stream>>::shared_from_this;

    void Start()
    {
        if constexpr (kSecure) {
            // The handshake within the same bound as a request: a peer that opens and waits lets go.
            beast::get_lowest_layer(m_stream).expires_after(m_impl.o.request);
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                         if (!ec)
                                             self->Read();  // else plain HTTP, an old TLS, or no common suite
                                     });
        } else {
            Read();
        }
    }

private:
    void Read()
    {
        m_parser.emplace();
        // A restore carries a whole backup: its class descriptors alone are most of 64 KiB.
        m_parser->body_limit(std::max(m_impl.o.maxMessage, Configuration::kMaxBody));
        m_parser->header_limit(static_cast<std::uint32_t>(m_impl.o.maxMessage));
        // The whole request, headers dripped or not, within the bound; an idle keep-alive too.
        beast::get_lowest_layer(m_stream).expires_after(m_impl.o.request);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return;  // the peer went away, timed out or sent what is not HTTP
            self->Handle();
        });
    }

    void Handle()
    {
        http::request<http::string_body> req = m_parser->release();
        if (Configuration::Serves(std::string_view(req.target().data(), req.target().size())))
            return ServeConfiguration(req);
        if (websocket::is_upgrade(req)) {
            std::string path(req.target());
            path = path.substr(0, path.find('?'));
            const int converter = m_impl.node.ConverterAt(path);
            if (converter >= 0 && m_impl.controls.count(converter) && !OriginAllowed(req)) {
                // Before the upgrade: a web page the operator opened must not reach the converters.
                Json body{{"code", 403}, {"error", "this Origin is not allowed to control the converters"},
                          {"debug", nullptr}};
                auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, req.version());
                res->set(http::field::server, "tarvo-nmos");
                res->set(http::field::content_type, "application/json");
                res->keep_alive(false);
                res->body() = body.dump();
                res->prepare_payload();
                Respond(res);
                return;
            }
            if (converter >= 0 && m_impl.controls.count(converter)) {
                beast::get_lowest_layer(m_stream).expires_never();
                auto ws =
                    std::make_shared<WsSession<Stream>>(m_impl, std::move(m_stream), std::move(m_slot), converter);
                ws->Start(std::move(req));
                return;
            }
        }
        Respond(std::make_shared<http::response<http::string_body>>(m_impl.Answer(req, kSecure)));
    }

    // Controllers send no Origin, or (some client libraries) the node's own: an address or the
    // node's name or the one advertised, which a page elsewhere cannot carry, even with its name rebound to the node's
    // address. A browser sends its page's; only those listed are let in.
    bool OriginAllowed(const http::request<http::string_body>& req) const
    {
        auto field = req.find(http::field::origin);
        if (field == req.end())
            return true;
        std::string origin = Lower(std::string(field->value()));
        while (!origin.empty() && origin.back() == '/')
            origin.pop_back();
        if (std::any_of(m_impl.o.allowedOrigins.begin(), m_impl.o.allowedOrigins.end(),
                        [&origin](const std::string& allowed) { return Lower(allowed) == origin; }))
            return true;
        const std::string host = Lower(std::string(req[http::field::host]));
        // Over TLS, https or (as some client libraries write it for wss too) http.
        if (host.empty() || (origin != "http://" + host && !(kSecure && origin == "https://" + host)))
            return false;
        std::string name = host;
        if (!name.empty() && name.front() == '[')
            name = name.substr(1, name.find(']') - 1);
        else if (name.find(':') != std::string::npos)
            name = name.substr(0, name.find(':'));
        beast::error_code notAddress;
        asio::ip::make_address(name, notAddress);
        // The name advertised too: over TLS controllers reach the node by the name its certificate carries.
        const std::vector<std::string>& advertised = m_impl.node.Hosts();
        return !notAddress || name == Lower(m_impl.o.hostname) || name == "localhost" ||
               std::any_of(advertised.begin(), advertised.end(),
                           [&name](const std::string& a) { return Lower(a) == name; });
    }

    // Answered when the model answers: at once, or when the converter's work for it ended. A
    // restore is a write: a web page the operator opened may not send one (nor its preflight),
    // as it may not open a control connection.
    void ServeConfiguration(const http::request<http::string_body>& req)
    {
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive(), head = req.method() == http::verb::head;
        const auto origin = req.find(http::field::origin);
        const std::string allowOrigin = origin == req.end() ? "*" : std::string(origin->value());
        const auto answer = [self = shared_from_this(), version, keepAlive, head,
                             allowOrigin](Configuration::Reply reply) {
            auto res =
                std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version);
            res->set(http::field::server, "tarvo-nmos");
            res->set(http::field::access_control_allow_origin, allowOrigin);
            res->keep_alive(keepAlive);
            if (reply.preflight) {
                res->set(http::field::access_control_allow_methods, "GET, PUT, PATCH, HEAD, OPTIONS");
                res->set(http::field::access_control_allow_headers, "Content-Type, Authorization");
                res->set(http::field::access_control_max_age, "3600");
            } else {
                res->set(http::field::content_type, "application/json");
                res->body() = head ? std::string() : std::move(reply.body);
            }
            res->prepare_payload();
            self->Respond(res);
        };
        if (!OriginAllowed(req))
            return answer({403, Json{{"code", 403}, {"error", "this Origin is not allowed to configure the converters"},
                                     {"debug", nullptr}}.dump()});
        m_impl.configuration.Handle(std::string_view(req.method_string().data(), req.method_string().size()),
                                    std::string_view(req.target().data(), req.target().size()), req.body(), answer);
    }

    void Respond(std::shared_ptr<http::response<http::string_body>> res)
    {
        beast::get_lowest_layer(m_stream).expires_after(m_impl.o.request);
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->m_stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->Read();
        });
    }

    Impl& m_impl;
    Stream m_stream;
    Slot m_slot;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

http::response<http::string_body> Server::Impl::Answer(const http::request<http::string_body>& req, bool secure)
{
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "tarvo-nmos");
    if (secure && o.hstsSeconds > 0)
        res.set(http::field::strict_transport_security, "max-age=" + std::to_string(o.hstsSeconds));
    res.set(http::field::access_control_allow_origin, "*");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::options) {
        res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
        res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
        res.set(http::field::access_control_max_age, "3600");
        res.prepare_payload();
        return res;
    }
    std::string path(req.target());
    path = path.substr(0, path.find('?'));
    Node::Answer answer{405, Json{{"code", 405}, {"error", "only GET is served"}, {"debug", nullptr}}};
    if (req.method() == http::verb::get || req.method() == http::verb::head)
        answer = node.Get(path);
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::content_type, "application/json");
    res.body() = answer.body.dump();
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear();
    return res;
}

void Server::Impl::Accept(tcp::acceptor& on, bool secure)
{
    on.async_accept([this, &on, secure](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        beast::error_code peerError;
        const tcp::endpoint peer = ec ? tcp::endpoint() : socket.remote_endpoint(peerError);
        const asio::ip::address client = Plain(peer.address());
        if (ec) {
            log("cannot accept a connection: " + ec.message());
        } else if (peerError) {
            beast::error_code ignored;
            socket.close(ignored);  // gone already
        } else if (connections.total >= o.maxConnections || connections.perClient[client] >= o.maxPerClient) {
            // Closed at once: the bounds hold however many peers try, and one address cannot
            // take every place. Told once per address (and once overall) while it lasts.
            const bool overall = connections.total >= o.maxConnections;
            if (overall && !connections.overallCapped)
                log(std::to_string(o.maxConnections) + " connections are served (--max-connections); more are "
                    "closed at once");
            else if (!overall && connections.capped.insert(client).second)
                log(client.to_string() + " holds " + std::to_string(o.maxPerClient) +
                    " connections (--max-per-client); more from it are closed at once");
            connections.overallCapped = connections.overallCapped || overall;
            if (connections.perClient[client] == 0)
                connections.perClient.erase(client);
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            if (connections.total < o.maxConnections * 3 / 4)
                connections.overallCapped = false;
            if (secure)
                std::make_shared<HttpSession<TlsStream>>(*this, Slot(&connections, client), std::move(socket), *tls)
                    ->Start();
            else
                std::make_shared<HttpSession<beast::tcp_stream>>(*this, Slot(&connections, client), std::move(socket))
                    ->Start();
        }
        Accept(on, secure);
    });
}

void Server::Impl::Deliver(const Output& out)
{
    for (const Message& m : out.messages) {
        if (configuration.Receive(m))
            continue;
        auto it = sessions.find(m.session);
        if (it != sessions.end())
            it->second->Send(m.text);
    }
}

void Server::Impl::UpdatePolling()
{
    bool watched = false;
    for (const auto& [converter, control] : controls)
        watched = watched || control->Watched();
    converters->SetPolling(watched);
}

void Server::Impl::UpdateRegistry()
{
    std::map<std::string, Json> devices;
    for (const auto& [converter, d] : node.Devices())
        devices[d.id] = node.Device(d);
    Json self = node.Self();
    // Counted from 0 at the first announcement.
    if (self != lastSelf && !lastSelf.is_null())
        ++versions.self;
    if (devices != lastDevices && !lastSelf.is_null())
        ++versions.devices;
    lastSelf = self;
    lastDevices = devices;
    UpdateAnnouncement();
    if (registration)
        registration->Update(std::move(self), std::move(devices));
}

void Server::Impl::UpdateAnnouncement()
{
    if (!avahi || !o.peerToPeer)
        return;
    if (registered) {
        avahi->Announce(std::nullopt);
        return;
    }
    Announcement a;
    // An instance name is at most 63 bytes; a host name cut inside a character is still unique enough.
    a.name = ("tarvo-nmos on " + o.hostname).substr(0, 63);
    while (!a.name.empty() && (static_cast<unsigned char>(a.name.back()) & 0xC0) == 0x80)
        a.name.pop_back();
    if (!a.name.empty() && static_cast<unsigned char>(a.name.back()) >= 0xC0)
        a.name.pop_back();
    a.port = acceptor.local_endpoint().port();
    a.interface = plan.device;
    if (a.interface.empty() && !plan.bind.is_unspecified()) {
        // Announced where the node is reached: the bound address's own interface.
        for (const InterfaceAddress& i : MachineAddresses())
            if (i.address == plan.bind)
                a.interface = i.interface;
    }
    // An IPv4 wildcard or address serves IPv4 alone; a peer given an IPv6 address could not connect.
    if (plan.bind.is_v4())
        a.family = AF_INET;
    else if (!plan.bind.is_unspecified() || !plan.ipv6)
        a.family = AF_INET6;
    a.txt = NodeTxt(versions, tls != nullptr);
    avahi->Announce(a);
}

void Server::Impl::FollowAddresses(bool again)
{
    bool cut = false;
    std::vector<std::string> hosts = tarvo::nmos::Advertised(plan, MachineAddresses(), &cut);
    if (cut && !addressesCut)
        log("this machine has more than " + std::to_string(kMaxAdvertised) + " addresses; the first " +
            std::to_string(kMaxAdvertised) + " are advertised (--advertise chooses one)");
    addressesCut = cut;
    // With none (the interface down), the last ones stay: they may come back.
    if (!hosts.empty() && node.SetHosts(hosts)) {
        log("advertising the Node API at " + Joined(hosts));
        UpdateRegistry();
    }
    if (!again)
        return;
    addressTimer.expires_after(kAddressInterval);
    addressTimer.async_wait([this](beast::error_code ec) {
        if (!ec)
            FollowAddresses(true);
    });
}

void Server::Impl::KeepLabels(int converter)
{
    auto control = controls.find(converter);
    auto kept = keptLabels.find(converter);
    if (control == controls.end() || kept == keptLabels.end())
        return;
    Json now = control->second->Labels();
    if (now == kept->second.second)
        return;
    labels.Save(kept->second.first, now);  // a failure is logged there, once
    kept->second.second = std::move(now);
}

void Server::Impl::Closed(uint64_t session, int converter)
{
    sessions.erase(session);
    auto it = controls.find(converter);
    if (it != controls.end())
        it->second->Close(session);
    converters->Forget(session);
    UpdatePolling();
}

void Server::Impl::OnEvent(const ConverterEvent& ev)
{
    Output out;
    switch (ev.kind) {
    case ConverterEvent::Kind::Online: {
        node.AddDevice(ev.id, ev.identifier, ev.description);
        auto& control = controls[ev.id];
        if (!control)
            control = std::make_unique<Control>(
                ev.identifier, ev.identifier,
                Admit{[this, id = ev.id](std::size_t setting, int row, uint64_t session) {
                          return converters->Set(id, setting, row, session);
                      },
                      [this, id = ev.id](uint64_t session) { return converters->Identify(id, session); },
                      [this, id = ev.id] { converters->EndIdentify(id); }});
        if (!keptLabels.count(ev.id)) {
            // Kept under its name, which is its serial number: a converter keeps its
            // labels on another port or machine (by port where it has no serial of its own).
            const std::string key = ev.identifier;
            control->Restore(labels.Load(key));
            keptLabels[ev.id] = {key, control->Labels()};
        }
        // Listed, so served: a Set before the first read waits behind that read
        // in the converter's queue rather than hear "not plugged in".
        control->Update({}, true, out);
        log("serving " + ev.description + " at " + node.Devices().at(ev.id).controlPath);
        UpdateRegistry();
        break;
    }
    case ConverterEvent::Kind::Offline:
        node.RemoveDevice(ev.id);
        UpdateRegistry();
        if (controls.count(ev.id))
            controls[ev.id]->Update({}, false, out);
        break;
    case ConverterEvent::Kind::Read:
        if (controls.count(ev.id) && node.Devices().count(ev.id))
            controls[ev.id]->Update(ev.reading, true, out);
        break;
    case ConverterEvent::Kind::Written:
    case ConverterEvent::Kind::Identified:
        if (controls.count(ev.id)) {
            if (ev.kind == ConverterEvent::Kind::Written)
                controls[ev.id]->Update(ev.reading, node.Devices().count(ev.id) > 0, out);
            controls[ev.id]->Done(ev, out);
        }
        break;
    case ConverterEvent::Kind::Blinking:
        if (controls.count(ev.id))
            controls[ev.id]->Blinking(ev.ok, out);
        break;
    case ConverterEvent::Kind::Scanned:
        break;
    }
    Deliver(out);
}

Server::Server(ServerOptions options, tarvo::device::Converters::MakeManager makeManager, Log log)
{
    if (options.hostname.empty()) {
        char name[256] = {};
        options.hostname = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
    }
    m = std::make_unique<Impl>(std::move(options), std::move(makeManager), std::move(log));
}

Server::~Server() = default;

beast::error_code Server::Impl::Bind(tcp::acceptor& on, uint16_t port)
{
    beast::error_code ec;
    tcp::endpoint endpoint(plan.bind, port);
    on.open(endpoint.protocol(), ec);
    if (ec && !plan.device.empty() && &on == &acceptor) {
        // An interface on a machine without IPv6: its IPv4 addresses alone.
        plan.bind = asio::ip::address_v4::any();
        plan.ipv6 = false;
        endpoint = tcp::endpoint(plan.bind, port);
        on.open(endpoint.protocol(), ec);
    }
    if (!ec)
        on.set_option(asio::socket_base::reuse_address(true), ec);
    // "::" serves IPv4 too, whatever the system's default, as the addresses advertised say.
    if (!ec && plan.bind.is_v6() && plan.bind.is_unspecified())
        on.set_option(asio::ip::v6_only(false), ec);
    if (!ec && !plan.device.empty() &&
        setsockopt(on.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, plan.device.c_str(),
                   static_cast<socklen_t>(plan.device.size())) != 0)
        ec = beast::error_code(errno, boost::system::system_category());
    if (!ec)
        on.bind(endpoint, ec);
    if (!ec)
        on.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

void Server::Impl::ReloadTls()
{
    if (o.tlsChains.empty()) {
        log("SIGHUP: no certificates to read again (no --tls-certificate)");
        return;
    }
    std::string error;
    std::vector<std::string> warnings;
    if (auto fresh = ServerTlsContext(o.tlsChains, &error, &warnings)) {
        tls = std::move(fresh);
        log("certificates read again; new connections are served with them");
        for (const std::string& warning : warnings)
            log(warning);
    } else {
        log("the certificates in use are kept: " + error);
    }
    if (auto fresh = ClientTlsContext(o.tlsCa, &error)) {
        tlsClient = fresh;
        if (registration)
            registration->SetTls(std::move(fresh));
    } else {
        log("the CAs in use for registries are kept: " + error);
    }
}

bool Server::Listen(std::string* error)
{
    const auto plan = PlanListen(m->o.address, error);
    if (!plan)
        return false;
    m->plan = *plan;
    if (!m->o.tlsChains.empty()) {
        std::vector<std::string> warnings;
        m->tls = ServerTlsContext(m->o.tlsChains, error, &warnings);
        for (const std::string& warning : warnings)
            m->log(warning);
        if (m->tls)
            m->tlsClient = ClientTlsContext(m->o.tlsCa, error);
        if (!m->tls || !m->tlsClient)
            return false;
    }
    if (const beast::error_code ec = m->Bind(m->acceptor, m->o.port)) {
        *error = "cannot listen on " + m->o.address + " port " + std::to_string(m->o.port) + ": " + ec.message();
        return false;
    }
    if (m->tls && m->o.plainPort != 0) {
        if (const beast::error_code ec = m->Bind(m->plainAcceptor, m->o.plainPort)) {
            *error = "cannot listen on " + m->o.address + " port " + std::to_string(m->o.plainPort) +
                     " (--plain-port): " + ec.message();
            return false;
        }
    }
    m->node.SetPort(m->acceptor.local_endpoint().port());
    if (!m->o.advertise.empty())
        m->node.SetHosts({m->o.advertise});
    else if (m->plan.follow)
        m->FollowAddresses(false);
    else
        m->node.SetHosts(m->plan.fixed);
    return true;
}

std::vector<std::string> Server::Advertised() const
{
    return m->node.Hosts();
}

uint16_t Server::Port() const
{
    return m->acceptor.local_endpoint().port();
}

uint16_t Server::PlainPort() const
{
    return m->plainAcceptor.is_open() ? m->plainAcceptor.local_endpoint().port() : 0;
}

void Server::Run()
{
    m->Accept(m->acceptor, m->tls != nullptr);
    if (m->plainAcceptor.is_open())
        m->Accept(m->plainAcceptor, false);
    if (m->o.advertise.empty() && m->plan.follow)
        m->FollowAddresses(true);
    if (m->o.mdns && (m->o.peerToPeer || (m->o.registration && m->o.registries.empty()))) {
        Impl* impl = m.get();
        m->avahi = std::make_unique<Avahi>(m->log, [impl] {
            asio::post(impl->ioc, [impl] {
                if (impl->registration)
                    impl->registration->Rediscover();
            });
        });
    }
    if (m->o.registration) {
        Impl* impl = m.get();
        Avahi* avahi = m->o.registries.empty() ? m->avahi.get() : nullptr;
        m->registration = std::make_unique<Registration>(
            m->o.registries,
            [dnssd = m->o.dnssd, avahi](const Registration::Log& log) {
                return FindRegistries(dnssd, log, [avahi] {
                    return avahi ? Registries(avahi->Registries(kMdnsSettle)) : std::vector<Registry>{};
                });
            },
            m->log, m->tlsClient,
            [impl](bool registered) {
                asio::post(impl->ioc, [impl, registered] {
                    impl->registered = registered;
                    impl->UpdateAnnouncement();
                });
            });
    }
    // Announced only once a round has found no registry: not before every registration.
    m->registered = m->registration != nullptr;
    m->UpdateRegistry();
    // The Node API lists the converters plugged in, so they are enumerated at the
    // interval whether or not a registry or a subscriber is there to hear of it.
    m->converters->SetScanning(true);
    m->converters->Start();
    m->ioc.run();
}

void Server::Reload()
{
    asio::post(m->ioc, [this] { m->ReloadTls(); });
}

void Server::Stop()
{
    m->ioc.stop();
}

}  // namespace tarvo::nmos
