// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/registration.h"

#include "nmos/tls.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <optional>

namespace tarvo::nmos {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Keeps the node and its devices registered with one registry at a time, from a thread started by
// the constructor. Callers leave the newest resources with Update, which only stores them and
// wakes the thread. Loop takes registries from the given list or from Browse, registers through
// RegisterAll, sends differences through SyncDevices and keeps up heartbeats; each request goes
// through Send, which blocks that thread. m_lock guards what callers and the thread share, and is
// not held while a request is under way or a callback runs. What was posted, refused or logged is
// kept without the lock, for the loop's own use.
constexpr char kApi[] = "/x-nmos/registration/v1.3";

std::string Why(const beast::error_code& ec)
{
    return ec == beast::error::timeout ? "timed out" : ec.message();
}

std::string UrlHostPort(const std::string& host, uint16_t port)
{
    // The port is written even where it is the scheme's default.
    return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
}

// The request written and its answer read on `stream`, each step within the bound.
template <class Stream>
void Exchange(Stream& stream, http::request<http::string_body>& req, beast::flat_buffer& buffer,
              http::response_parser<http::string_body>& res, beast::error_code& failure, int& status)
{
    // This only starts the write and returns; the rest happens in the handlers while the caller
    // runs the io_context. They hold references, so the arguments must live until that run ends.
    beast::get_lowest_layer(stream).expires_after(Registration::kStepTimeout);
    http::async_write(stream, req, [&](beast::error_code written, std::size_t) {
        if (written) {
            failure = written;
            return;
        }
        // The whole answer within the bound: one dripped a byte at a time is cut off too.
        beast::get_lowest_layer(stream).expires_after(Registration::kStepTimeout);
        // The status is set only once the whole answer is in, so a broken answer leaves it at the
        // caller's -1, with the failure set.
        http::async_read(stream, buffer, res, [&](beast::error_code read, std::size_t) {
            if (read)
                failure = read;
            else
                status = static_cast<int>(res.get().result_int());
        });
    });
}
}  // namespace

Registration::Registration(std::vector<Registry> given, Discover discover, Log log,
                           std::shared_ptr<boost::asio::ssl::context> tls, Registered registered)
    : m_given(std::move(given)), m_discover(std::move(discover)), m_log(std::move(log)),
      m_registered(std::move(registered)), m_secure(tls != nullptr), m_tls(std::move(tls))
{
    // Started last, when the members are set, because Loop reads them at once. m_secure likewise
    // has to be worked out before tls is moved into m_tls.
    m_thread = std::thread([this] { Loop(); });
}

Registration::~Registration()
{
    {
        // Stopping and cancelling happen under the lock with which Send checks m_stopping and sets
        // m_cancel. So either Send sees the flag and does not run, or its run is stopped from
        // here.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        if (m_cancel)
            m_cancel();
    }
    m_wake.notify_all();
    // A request under way has been stopped, but a discovery under way is waited for.
    m_thread.join();
}

void Registration::Update(Json node, std::map<std::string, Json> devices)
{
    {
        // Replaces the whole set: a device missing from the map will be deleted at the registry.
        // The loop reads the node's id and version, and each device's version, as strings, so they
        // must be there. m_changed asks for a sync; the generation tells whether a refusal still
        // applies.
        std::lock_guard<std::mutex> guard(m_lock);
        m_node = std::move(node);
        m_devices = std::move(devices);
        m_changed = true;
        ++m_generation;
    }
    m_wake.notify_all();
}

void Registration::Rediscover()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the pauses between rounds look at this flag, so it does not disturb a working
        // registration. It stays set until a round begins, and so cuts short the next pause if
        // none is running now.
        m_rediscover = true;
    }
    m_wake.notify_all();
}

void Registration::Tell(bool registered)
{
    // The callback hears changes only, though Loop calls this after every good heartbeat. It runs
    // on the loop's thread without the lock, so it may call Update.
    if (m_told == registered)
        return;
    m_told = registered;
    if (m_registered)
        m_registered(registered);
}

void Registration::SetTls(std::shared_ptr<boost::asio::ssl::context> tls)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces the context for later requests; one under way keeps its own copy of the pointer.
    // Whether TLS is used at all was settled in the constructor, so a null context is ignored
    // here.
    if (m_secure && tls)
        m_tls = std::move(tls);
}

bool Registration::Wait(std::chrono::steady_clock::duration d)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Returns true for a timeout as well as for a change; only stopping gives false. m_changed is
    // left set, for SyncDevices to clear. A time already past returns at once.
    m_wake.wait_for(guard, d, [this] { return m_stopping || m_changed; });
    return !m_stopping;
}

bool Registration::Pause(std::chrono::steady_clock::duration d)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Leaves m_changed out, so device updates do not shorten the backoff while registries are
    // down.
    m_wake.wait_for(guard, d, [this] { return m_stopping || m_rediscover; });
    return !m_stopping;
}

bool Registration::PauseUntilNew(std::chrono::steady_clock::duration d)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts from the moment of the call: an Update after it ends the pause, as new resources may
    // be accepted where the old ones were refused.
    const uint64_t since = m_generation;
    m_wake.wait_for(guard, d, [this, since] { return m_stopping || m_rediscover || m_generation != since; });
    return !m_stopping;
}

std::chrono::milliseconds Registration::Backoff(int rounds, std::chrono::seconds cap)
{
    // Doubles each round up to the cap, then draws between half and the whole: round 0 gives half
    // to one base, round 3 four to eight bases. The exponent stops at 16 because rounds can grow
    // without limit and the shift and product must not overflow.
    const auto whole = std::min<std::chrono::milliseconds>(cap, kBackoffBase * (1LL << std::min(rounds, 16)));
    // Nodes that lost the same registry at the same moment do not come back in step.
    std::uniform_int_distribution<long long> draw(whole.count() / 2, whole.count());
    return std::chrono::milliseconds(draw(m_random));
}

void Registration::Note(const std::string& registry, const std::string& line)
{
    // One remembered line per registry. Loop notes "registered" after each heartbeat, and it
    // appears again only when something else was said in between.
    std::string& last = m_noted[registry];
    if (last != line)
        m_log(line);
    last = line;
}

int Registration::Send(const Registry& r, const std::string& method, const std::string& target, const Json* body,
                       std::string* why)
{
    // Asynchronous steps under the stream's timer: the blocking calls ignore it, and a
    // host that drops SYNs held a connect for minutes.
    asio::io_context ioc;
    // A copy taken under the lock, so that SetTls can put in a new context while this request
    // still uses the old one.
    std::shared_ptr<boost::asio::ssl::context> tls;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        tls = m_tls;
    }
    // Browse has already dropped registries of the other scheme; those given to the constructor
    // are first checked here.
    if (r.tls != m_secure || (r.tls && !tls)) {
        if (why)
            *why = r.tls ? "HTTPS, and this node has no TLS" : "plain HTTP, which a node with TLS does not use";
        return -1;
    }
    // Exactly one of the two is filled. The reference below is the TCP layer of either, so
    // connecting, the timer and the shutdown are written once.
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    if (r.tls)
        secure.emplace(ioc, *tls);
    else
        plain.emplace(ioc);
    beast::tcp_stream& stream = secure ? beast::get_lowest_layer(*secure) : *plain;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> res;
    // A longer body ends the read with an error instead of filling memory.
    res.body_limit(1024 * 1024);
    http::request<http::string_body> req{http::string_to_verb(method), std::string(kApi) + target, 11};
    beast::error_code failure;
    bool handshaken = false;
    int status = -1;
    try {
        // The host must be a numeric address. No name is looked up here: anything else throws and
        // comes back as -1 with the exception's text.
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(r.host), r.port);
        // Over TLS, the name the certificate must carry: the registry's host name, or its address.
        const std::string name = r.tls && !r.name.empty() ? r.name : r.host;
        req.set(http::field::host, UrlHostPort(name, r.port));
        req.set(http::field::user_agent, "tarvo-nmos");
        if (body) {
            req.set(http::field::content_type, "application/json");
            req.body() = body->dump();
        }
        // Works out the length header from the body, so it comes after the body is set.
        req.prepare_payload();
        // Has to be set before the handshake, in which the certificate is checked.
        if (secure && !ExpectName(secure->native_handle(), name)) {
            if (why)
                *why = "cannot check its certificate for the name " + name;
            return -1;
        }
        // Connect, handshake over TLS, write and read each start the timer afresh, so a request
        // takes at most three steps' time in plain HTTP and four over TLS. Nothing moves until the
        // run below.
        stream.expires_after(kStepTimeout);
        stream.async_connect(endpoint, [&](beast::error_code ec) {
            if (ec) {
                failure = ec;
                return;
            }
            if (!secure) {
                Exchange(*plain, req, buffer, res, failure, status);
                return;
            }
            stream.expires_after(kStepTimeout);
            secure->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code shaken) {
                if (shaken) {
                    failure = shaken;
                    return;
                }
                handshaken = true;
                Exchange(*secure, req, buffer, res, failure, status);
            });
        });
        {
            // Checked and set in one hold of the lock, to match the destructor. A stop that comes
            // before the run still counts: a stopped io_context returns from run at once.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return -1;
            m_cancel = [&ioc] { ioc.stop(); };
        }
        ioc.run();
        {
            // m_cancel refers to the local io_context, so it is cleared before that goes away,
            // here and in the handler for exceptions.
            std::lock_guard<std::mutex> guard(m_lock);
            m_cancel = nullptr;
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cancel = nullptr;
        if (why)
            *why = e.what();
        return -1;
    }
    beast::error_code ignored;
    // The connection serves one request, and its outcome is settled by now, so an error here
    // changes nothing.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (why) {
        *why = status >= 0 ? "HTTP " + std::to_string(status) : Why(failure);
        // Failures up to the end of the handshake, a refused connect included, pass through
        // TlsFailure with the plain reason; a timeout keeps its own wording.
        if (secure && !handshaken && failure && failure != beast::error::timeout)
            *why = TlsFailure(secure->native_handle(), *why);
    }
    return status;
}

Registration::Result Registration::RegisterAll(const Registry& r)
{
    Json node;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        node = m_node;
    }
    if (node.is_null())
        return {Outcome::kFailed, "no node yet"};
    // The node goes first because each device names it in node_id.
    const Json body = {{"type", "node"}, {"data", node}};
    std::string why;
    int status = Send(r, "POST", "/resource", &body, &why);
    if (status == 200) {
        // The registry still held an earlier registration of this node, perhaps with
        // devices long gone: it is deleted, and the node registered afresh.
        const int deleted = Send(r, "DELETE", "/resource/nodes/" + node["id"].get<std::string>(), nullptr, &why);
        if (deleted != 204 && deleted != 404)
            return {deleted >= 400 && deleted < 500 ? Outcome::kRefused : Outcome::kFailed, why};
        // Only 201 counts from here on. A second 200 would mean the old registration is still
        // there, and ends as a failure.
        status = Send(r, "POST", "/resource", &body, &why);
    }
    // A 4xx is the registry's judgement of these resources and is remembered until they change; -1
    // or a 5xx is trouble that may pass.
    if (status >= 400 && status < 500)
        return {Outcome::kRefused, why};
    if (status != 201)
        return {Outcome::kFailed, why};
    // The fresh registration has no devices, so the list of posted ones is emptied and SyncDevices
    // sends them all. Should the node have changed meanwhile, its version differs from this one
    // and it is sent again too.
    m_postedNode = node["version"].get<std::string>();
    m_posted.clear();
    return SyncDevices(r);
}

Registration::Result Registration::SyncDevices(const Registry& r)
{
    std::map<std::string, Json> devices;
    Json node;
    {
        // The copies are taken and the flag cleared in one hold, so an Update during the sending
        // sets it again and leads to another pass. The lock is released before Send, which takes
        // it itself.
        std::lock_guard<std::mutex> guard(m_lock);
        devices = m_devices;
        node = m_node;
        m_changed = false;
    }
    const auto failed = [this](int status, std::string why) {
        if (status >= 400 && status < 500)
            return Result{Outcome::kRefused, why};
        // Not this registry's answer to them: the devices are sent again, here or to the next.
        std::lock_guard<std::mutex> guard(m_lock);
        m_changed = true;
        return Result{Outcome::kFailed, why};
    };
    std::string why;
    // The node changes too (where it is reached): the registry is given it again.
    if (node.is_object() && node["version"] != m_postedNode) {
        const Json body = {{"type", "node"}, {"data", node}};
        const int status = Send(r, "POST", "/resource", &body, &why);
        // Either answer will do here, 200 for an update and 201 for a new resource, unlike the
        // first post in RegisterAll.
        if (status != 200 && status != 201)
            return failed(status, why);
        m_postedNode = node["version"].get<std::string>();
    }
    for (const auto& [id, device] : devices) {
        auto it = m_posted.find(id);
        // Versions are compared, not contents, so changed JSON under an old version is not sent.
        // With A at 1 and B at 1 posted, and A at 2 and C at 1 wanted, A and C are posted and B is
        // deleted below.
        if (it != m_posted.end() && it->second == device["version"])
            continue;
        const Json body = {{"type", "device"}, {"data", device}};
        const int status = Send(r, "POST", "/resource", &body, &why);
        if (status != 200 && status != 201)
            return failed(status, why);
        // Recorded one by one, so that after a failure halfway only the rest is sent again.
        m_posted[id] = device["version"].get<std::string>();
    }
    for (auto it = m_posted.begin(); it != m_posted.end();) {
        if (devices.count(it->first)) {
            ++it;
            continue;
        }
        const int status = Send(r, "DELETE", "/resource/devices/" + it->first, nullptr, &why);
        if (status < 0 || status >= 500)
            return failed(status, why);
        it = m_posted.erase(it);  // 204, or 404 (or another 4xx): the registry no longer has it either way
    }
    return {Outcome::kOk, {}};
}

std::vector<Registry> Registration::Browse()
{
    // A browse is repeated every few seconds while no registry answers: only what
    // differs from the last browse is logged, so a DNS server that is down is told once.
    std::vector<std::string> lines;
    // Lines are gathered first and compared afterwards, once the outcome of the filter is known
    // too.
    std::vector<Registry> found = m_discover([&lines](const std::string& line) { lines.push_back(line); });
    // A node with TLS makes no plain requests; one without cannot check a certificate.
    const std::size_t all = found.size();
    std::erase_if(found, [this](const Registry& r) { return r.tls != m_secure; });
    if (found.empty() && all > 0)
        lines.push_back(std::to_string(all) +
                        (m_secure ? " registries found, none over HTTPS; with TLS the node registers only over HTTPS"
                                  : " registries found, all over HTTPS; the node registers over HTTPS only with TLS "
                                    "(--tls-certificate)"));
    for (const std::string& line : lines)
        if (std::find(m_browseLines.begin(), m_browseLines.end(), line) == m_browseLines.end())
            m_log(line);
    // Only this browse is remembered: a line that goes away and later returns is logged again.
    m_browseLines = std::move(lines);
    return found;
}

void Registration::Loop()
{
    std::vector<Registry> registries;
    std::size_t current = 0;
    bool registered = false;  // with some registry: a new one gets a heartbeat first
    bool tried = false;
    bool allRefused = false;  // the last round found registries, and each had refused these resources
    int failedRounds = 0;     // in a row: the backoff's exponent
    std::string nodeId;
    uint64_t generation = 0;
    // Set back one period, so that a heartbeat counts as due from the start.
    auto lastBeat = std::chrono::steady_clock::now() - kHeartbeat;
    for (;;) {
        {
            // The generation is read before anything is sent. A refusal is stored under it, so an
            // Update that arrives during the request already lifts the refusal.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
            if (m_node.is_object())
                nodeId = m_node["id"].get<std::string>();
            generation = m_generation;
        }
        // There is nothing to register until the first Update brings a node.
        if (nodeId.empty()) {
            if (!Wait(std::chrono::milliseconds(200)))
                return;
            continue;
        }
        // True at the start as well, with an empty list, so the first round begins here; tried
        // keeps it from pausing first.
        if (current >= registries.size()) {
            // Every registry failed, or none was found: a pause before the next round, longer
            // each round, or a site whose registries are all down would be asked without end.
            // Devices changing do not cut it short, but for registries that refused them.
            if (tried) {
                // Told only when a whole round has failed, not when one registry is left for the
                // next.
                Tell(false);
                const auto pause = Backoff(failedRounds++, registries.empty() && !allRefused ? kBrowseBackoffCap
                                                                                            : kBackoffCap);
                if (!(allRefused ? PauseUntilNew(pause) : Pause(pause)))
                    return;
                // Read again because an Update may have come during the pause, and the refusals
                // below are compared with it.
                std::lock_guard<std::mutex> guard(m_lock);
                generation = m_generation;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Cleared before the browse, so a request that comes while it runs still shortens
                // the next pause.
                m_rediscover = false;
            }
            registries = !m_given.empty() ? m_given : Browse();
            const std::size_t found = registries.size();
            // Asked again only once the resources have changed (a 4xx MUST NOT be retried without a correction).
            std::erase_if(registries, [&](const Registry& r) {
                // Refused at generation 4 and still at 4: left out. After an Update makes it 5,
                // the registry is asked again.
                auto it = m_refused.find(r.host + ":" + std::to_string(r.port));
                return it != m_refused.end() && it->second == generation;
            });
            allRefused = found > 0 && registries.empty();
            current = 0;
            tried = true;
            if (registries.empty())
                continue;
        }
        const Registry& r = registries[current];
        const std::string name = r.host + ":" + std::to_string(r.port);
        if (!registered) {
            const Result result = RegisterAll(r);
            if (result.outcome == Outcome::kOk) {
                registered = true;
                failedRounds = 0;
                lastBeat = std::chrono::steady_clock::now();
                Note(name, "registered with the registry at " + name);
                Tell(true);
            } else {
                if (result.outcome == Outcome::kRefused) {
                    m_refused[name] = generation;
                    Note(name, "the registry at " + name + " refused the node's registration (" + result.why +
                                   "); not sent there again until the node's resources change");
                } else {
                    Note(name, "cannot register with the registry at " + name + " (" + result.why +
                                   "); trying another, backing off up to " +
                                   std::to_string(kBackoffCap.count()) + " s");
                }
                ++current;
                continue;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastBeat >= kHeartbeat) {
            std::string why;
            const int status = Send(r, "POST", "/health/nodes/" + nodeId, nullptr, &why);
            // The next period counts from the end of the exchange, not from its start.
            lastBeat = std::chrono::steady_clock::now();
            if (status == 404) {
                Note(name, "the registry at " + name + " lost the node; registering again");
                // current stays, so the next pass registers with this same registry.
                registered = false;
                continue;
            }
            // registered stays true, so the next registry is sent a heartbeat, not a registration.
            // If it shares its data with this one it knows the node already; if not, its 404 leads
            // to registering.
            if (status != 200) {
                Note(name, "the registry at " + name + " did not take a heartbeat (" + why + "); trying another");
                ++current;
                lastBeat -= kHeartbeat;  // the next one hears from the node at once
                continue;
            }
            failedRounds = 0;
            Note(name, "registered with the registry at " + name);
            Tell(true);
        }
        bool changed = false;
        {
            // Flag and generation are read together, so a refusal in the sync is stored under a
            // generation no newer than what was sent.
            std::lock_guard<std::mutex> guard(m_lock);
            changed = m_changed;
            generation = m_generation;
        }
        if (changed) {
            const Result result = SyncDevices(r);
            if (result.outcome != Outcome::kOk) {
                if (result.outcome == Outcome::kRefused)
                    m_refused[name] = generation;
                Note(name, "the registry at " + name + (result.outcome == Outcome::kRefused ? " refused" : " failed") +
                               " a device (" + result.why + "); trying another");
                ++current;
                continue;
            }
        }
        // Sleeps for what is left of the heartbeat period; an Update ends it early, and the next
        // pass sends the changes.
        if (!Wait(lastBeat + kHeartbeat - std::chrono::steady_clock::now()))
            return;
    }
}

}  // namespace tarvo::nmos
