// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/avahi.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

namespace tarvo::nmos {

namespace {

// Finds registries by mDNS and announces the node, through an Avahi client that runs on its own
// thread. Once the daemon is running, OnClient starts the browse and publishes; OnBrowse opens a
// resolver for each service and OnResolve stores its address in `entries`, where Registries picks
// it up after waiting for the first answers. Announce records what is wanted and Publish brings
// the daemon in line with it, again after each reconnect or name collision. The poll's lock covers
// the Avahi objects and the announcement, `lock` covers the browse results, and the poll's lock is
// taken first when both are needed.
constexpr char kRegistryType[] = "_nmos-register._tcp";
constexpr char kNodeType[] = "_nmos-node._tcp";
// A daemon that is not there is asked again this often (the client library waits for
// one that restarts by itself, but not for a D-Bus that was missing).
constexpr int kRetrySeconds = 10;
// A link full of adverts would otherwise grow without end.
constexpr std::size_t kMaxServices = 64;

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// State shared by Avahi's callbacks and the public methods. The callbacks are static and get this
// object as `self`, so it must stay at one address, which the unique_ptr in Avahi gives it.
struct Avahi::Impl {
    // One browse result: a registry's name on one interface over one protocol.
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;  // + name, domain
    struct Entry {
        // Owned by the client: freed singly when the service goes, or with the client in Drop.
        AvahiServiceResolver* resolver = nullptr;
        bool answered = false;  // resolved or failed at least once
        std::optional<ServiceInstance> found;
    };

    Log log;
    // Called from Avahi's callbacks with `lock` released, so the callee may take it. Waiting there
    // in Registries would hold up the thread that has to bring the answers.
    std::function<void()> changed;
    AvahiThreadedPoll* poll = nullptr;
    // Null while there is no connection and a retry is due; OnRetry goes by this.
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Made on first need and re-armed afterwards, so there is one timer at most.
    AvahiTimeout* retry = nullptr;
    std::string said;  // the last state logged: each is said once

    // Guarded by `lock` (taken under the poll's lock, never the other way round).
    std::mutex lock;
    std::condition_variable settled;
    std::map<Key, Entry> entries;
    // Set when the first sweep of the browse is over, or when there is nothing to wait for because
    // the daemon or the browse failed.
    bool allForNow = false;

    // Outlives a lost connection, so that the next running client announces it again.
    std::optional<Announcement> wanted;     // under the poll's lock
    std::optional<Announcement> published;  // what the group holds now
    std::string announcedName;  // the name, or Avahi's alternative to it after a collision
    std::string baseName;       // the name asked for

    // Compares with the last line alone: A, A, B, A is logged as A, B, A. A retry that keeps
    // failing the same way therefore stays quiet.
    void Say(const std::string& line)
    {
        if (line != said)
            log(line);
        said = line;
    }

    // All below run on Avahi's thread, or with its lock held.
    void Connect()
    {
        int error = 0;
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::OnClient, this, &error);
        client = made;
        if (!client) {
            Say(std::string("mDNS: cannot reach the Avahi daemon (") + avahi_strerror(error) +
                "); registries are found by unicast DNS-SD and --registry, and the node is not announced, "
                "until it can be reached");
            // Without this Registries would wait its full time for answers that cannot come.
            MarkSettled();
            ArmRetry();
        }
    }

    void ArmRetry()
    {
        timeval when{};
        // 10 * 1000 = 10000 ms from now, with no jitter.
        avahi_elapse_time(&when, kRetrySeconds * 1000, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        if (retry)
            api->timeout_update(retry, &when);
        else
            retry = api->timeout_new(api, &when, &Impl::OnRetry, this);
    }

    static void OnRetry(AvahiTimeout*, void* self)
    {
        auto* m = static_cast<Impl*>(self);
        // Connecting over a live client would lose the pointer to it without freeing it.
        if (!m->client)
            m->Connect();
    }

    // Forgets all that belonged to the client and then frees it. `wanted` is kept; `changed` runs
    // last, once the state is consistent, and only if a resolved registry was lost.
    void Drop()
    {
        // Freeing the client frees its browser, resolvers and groups.
        browser = nullptr;
        group = nullptr;
        // The next announcement starts from the name asked for, not from an alternative taken
        // earlier.
        announcedName.clear();
        bool had = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            had = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.second.found.has_value(); });
            // The entries hold bare resolver pointers, which would dangle once the client is
            // freed.
            entries.clear();
            allForNow = false;
        }
        if (client)
            avahi_client_free(client);
        client = nullptr;
        // A new client has an empty group, so Publish must add the service and not just update its
        // TXT record.
        published.reset();
        if (had && changed)
            changed();
    }

    void MarkSettled()
    {
        {
            // Set under the lock so that a waiter in Registries cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> guard(lock);
            allForNow = true;
        }
        settled.notify_all();
    }

    // Drives everything else from the client's state. RUNNING may come more than once, for
    // instance after the host name changed: Browse then does nothing, while Publish adds the
    // service again.
    static void OnClient(AvahiClient* c, AvahiClientState state, void* self)
    {
        auto* m = static_cast<Impl*>(self);
        m->client = c;  // the first call comes from within avahi_client_new
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            m->Say("mDNS: browsing and announcing through the Avahi daemon");
            m->Browse();
            m->Publish();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's name is changing: the announcement is made again once it has.
            if (m->group)
                avahi_entry_group_reset(m->group);
            // Makes the Publish of the next RUNNING state take the full path, as the group has
            // just been emptied.
            m->published.reset();
            break;
        case AVAHI_CLIENT_CONNECTING:
            m->Say("mDNS: no Avahi daemon is running; registries are found by unicast DNS-SD and --registry, "
                   "and the node is not announced, until one starts");
            m->MarkSettled();
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                m->Say("mDNS: the Avahi daemon went away; waiting for it to come back");
                // A disconnected client cannot be used again, so it is replaced by a new one.
                m->Drop();
                m->Connect();  // with NO_FAIL: waits for the daemon
            } else {
                m->Say(std::string("mDNS: the Avahi daemon failed (") + avahi_strerror(avahi_client_errno(c)) +
                       "); trying again in " + std::to_string(kRetrySeconds) + " s");
                m->Drop();
                // Drop cleared the flag; it is set again since no browse runs until the retry.
                m->MarkSettled();
                m->ArmRetry();
            }
            break;
        }
    }

    void Browse()
    {
        if (browser)
            return;
        {
            // Cleared before the browser exists, so that its end-of-sweep event is not
            // overwritten.
            std::lock_guard<std::mutex> guard(lock);
            allForNow = false;
        }
        // All interfaces and both protocols are browsed, so one registry can be reported several
        // times; Key keeps those results apart and Registries merges them.
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kRegistryType, nullptr,
                                            static_cast<AvahiLookupFlags>(0), &Impl::OnBrowse, this);
        if (!browser) {
            Say(std::string("mDNS: cannot browse for registries (") + avahi_strerror(avahi_client_errno(client)) +
                ")");
            MarkSettled();
        }
    }

    static void OnBrowse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* self)
    {
        auto* m = static_cast<Impl*>(self);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            // The removal below must build the same key, with the domain lowercased, or the entry
            // would stay for good.
            const Key key{interface, protocol, name, Lower(domain)};
            {
                std::lock_guard<std::mutex> guard(m->lock);
                // A repeated report must not open a second resolver, and beyond 64 entries new
                // services are ignored.
                if (m->entries.count(key) || m->entries.size() >= kMaxServices)
                    return;
                // Put in unanswered before the resolver is made, so that Registries already counts
                // it as one to wait for.
                m->entries[key];
            }
            // Kept while the service is there: it reports again when the TXT record or address change.
            AvahiServiceResolver* resolver =
                avahi_service_resolver_new(m->client, interface, protocol, name, type, domain, protocol,
                                           static_cast<AvahiLookupFlags>(0), &Impl::OnResolve, m);
            std::lock_guard<std::mutex> guard(m->lock);
            Entry& e = m->entries[key];
            e.resolver = resolver;
            // Without a resolver no answer will ever come, so the entry must not keep Registries
            // waiting.
            e.answered = !resolver;
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            bool had = false;
            {
                std::lock_guard<std::mutex> guard(m->lock);
                auto it = m->entries.find(Key{interface, protocol, name, Lower(domain)});
                if (it == m->entries.end())
                    return;
                // Freed before the entry goes, as the entry holds the only pointer to it.
                if (it->second.resolver)
                    avahi_service_resolver_free(it->second.resolver);
                had = it->second.found.has_value();
                m->entries.erase(it);
            }
            // Called after the lock's scope has ended. A service that never resolved was not
            // visible to anyone, so its going is no news.
            if (had && m->changed)
                m->changed();
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            // An exhausted cache says nothing about the network, which may still answer; only
            // ALL_FOR_NOW ends the wait.
            if (event == AVAHI_BROWSER_ALL_FOR_NOW)
                m->MarkSettled();
            break;
        case AVAHI_BROWSER_FAILURE:
            m->Say(std::string("mDNS: the browse for registries failed (") +
                   avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))) + ")");
            avahi_service_browser_free(b);
            // Lets Browse make a new browser at the next RUNNING state. Registries already found
            // stay listed.
            m->browser = nullptr;
            m->MarkSettled();
            break;
        }
    }

    // Builds the instance without the lock, then stores it if the entry still exists and the
    // result differs from the one held. A failure stores nothing but counts as an answer, so
    // Registries need not wait for it.
    static void OnResolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char*, const char* domain,
                          const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* self)
    {
        auto* m = static_cast<Impl*>(self);
        std::optional<ServiceInstance> found;
        bool news = false;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            ServiceInstance s;
            s.name = name;
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            s.address = text;
            // A link-local IPv6 address is usable only with its interface.
            if (address->proto == AVAHI_PROTO_INET6 && s.address.rfind("fe80:", 0) == 0) {
                char ifname[IF_NAMESIZE] = {};
                if (if_indextoname(static_cast<unsigned>(interface), ifname))
                    s.address += std::string("%") + ifname;
            }
            s.port = port;
            // The name an HTTPS registry's certificate is checked against.
            s.host = hostName ? Lower(hostName) : std::string();
            // "reg.example." becomes "reg.example", the form without the root's dot.
            while (!s.host.empty() && s.host.back() == '.')
                s.host.pop_back();
            for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(t, &key, &value, nullptr) == 0) {
                    // TXT keys are compared without regard to case, so they are stored in lower
                    // case. A key without a value gets an empty string.
                    s.txt[Lower(key)] = value ? value : "";
                    avahi_free(key);
                    avahi_free(value);
                }
            }
            found = std::move(s);
        }
        {
            std::lock_guard<std::mutex> guard(m->lock);
            auto it = m->entries.find(Key{interface, protocol, name, Lower(domain)});
            // Drops an answer for a service removed meanwhile or from a resolver since replaced. A
            // null resolver is let through: the entry exists before OnBrowse has stored its
            // pointer.
            if (it == m->entries.end() || (it->second.resolver && it->second.resolver != r))
                return;
            it->second.answered = true;
            // A resolver that timed out keeps what it found before: the browse says when a service goes.
            const auto& had = it->second.found;
            news = found && (!had || had->address != found->address || had->port != found->port ||
                             had->txt != found->txt || had->host != found->host);
            // Moved only after the comparison, which still reads `found`.
            if (news)
                it->second.found = std::move(found);
        }
        m->settled.notify_all();
        // Only news: a registry that refuses the node is not asked again for a re-announcement.
        if (news && m->changed)
            m->changed();
    }

    // Compares `wanted` with `published` and withdraws, updates the TXT record or announces
    // afresh. Runs after Announce, when the client starts running and after a collision.
    void Publish()
    {
        // Nothing is lost by returning: `wanted` is already set and OnClient calls here again once
        // the client runs.
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
            return;
        if (!wanted) {
            // The group is emptied but kept for the next announcement.
            if (group)
                avahi_entry_group_reset(group);
            published.reset();
            announcedName.clear();
            return;
        }
        if (!group) {
            group = avahi_entry_group_new(client, &Impl::OnGroup, this);
            if (!group) {
                Say(std::string("mDNS: cannot announce the node (") + avahi_strerror(avahi_client_errno(client)) +
                    ")");
                return;
            }
        }
        AvahiStringList* txt = nullptr;
        // avahi_string_list_add puts each string at the front, so walking backwards keeps the
        // order: c, b, a are added to give a, b, c.
        for (auto it = wanted->txt.rbegin(); it != wanted->txt.rend(); ++it)
            txt = avahi_string_list_add(txt, it->c_str());
        const AvahiIfIndex interface =
            wanted->interface.empty() ? AVAHI_IF_UNSPEC
                                      : static_cast<AvahiIfIndex>(if_nametoindex(wanted->interface.c_str()));
        const AvahiProtocol protocol = wanted->family == AF_INET    ? AVAHI_PROTO_INET
                                       : wanted->family == AF_INET6 ? AVAHI_PROTO_INET6
                                                                    : AVAHI_PROTO_UNSPEC;
        int rc = 0;
        // An update in place needs the same service in the group: equal name, interface, port and
        // family, and a group that was not reset since.
        if (published && published->name == wanted->name && published->interface == wanted->interface &&
            published->port == wanted->port && published->family == wanted->family &&
            !avahi_entry_group_is_empty(group)) {
            // Only the TXT record changed: peers see an update, not the node going and coming.
            rc = avahi_entry_group_update_service_txt_strlst(group, interface, protocol,
                                                             static_cast<AvahiPublishFlags>(0),
                                                             announcedName.c_str(), kNodeType, nullptr, txt);
        } else {
            // An alternative name is kept while the name asked for stays the same: a node
            // announced as "cam #2" does not try "cam" again because its port changed.
            if (announcedName.empty() || baseName != wanted->name)
                announcedName = baseName = wanted->name;
            // Takes the old service out first, or the new one would be added beside it.
            avahi_entry_group_reset(group);
            const auto add = [&] {
                return avahi_entry_group_add_service_strlst(group, interface, protocol,
                                                            static_cast<AvahiPublishFlags>(0),
                                                            announcedName.c_str(), kNodeType, nullptr, nullptr,
                                                            wanted->port, txt);
            };
            rc = add();
            // A collision returned here is with a service this daemon already holds; one with
            // another machine shows later, in OnGroup. At most 16 renames follow the first
            // attempt, so 17 adds in all.
            for (int tries = 0; rc == AVAHI_ERR_COLLISION && tries < 16; ++tries) {
                Rename();
                rc = add();
            }
            // The service goes out on the network only with the commit.
            if (rc == 0)
                rc = avahi_entry_group_commit(group);
        }
        avahi_string_list_free(txt);
        if (rc < 0) {
            // After a failure the next call must not assume that the group holds anything useful.
            published.reset();
            Say(std::string("mDNS: cannot announce the node (") + avahi_strerror(rc) + ")");
        } else {
            // Means that the daemon took the request; OnGroup reports when the name is
            // established.
            published = wanted;
        }
    }

    // "cam" becomes "cam #2", then "cam #3". `baseName` stays as it was, which is how Publish
    // knows that the alternative still belongs to the name asked for.
    void Rename()
    {
        char* next = avahi_alternative_service_name(announcedName.c_str());
        announcedName = next;
        avahi_free(next);
    }

    static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self)
    {
        auto* m = static_cast<Impl*>(self);
        m->group = g;  // the first call comes from within avahi_entry_group_new
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another node on the link has the name: the next of Avahi's alternatives.
            m->Rename();
            m->Say("mDNS: the node's name was taken on the network; announcing it as \"" + m->announcedName + "\"");
            // Otherwise Publish could take the TXT update path and leave the refused name in
            // place.
            m->published.reset();
            m->Publish();
        } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            m->Say("mDNS: announcing the node as \"" + m->announcedName + "\" for peer-to-peer use");
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            m->Say(std::string("mDNS: the node's announcement failed (") +
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))) + ")");
        }
    }
};

// The callbacks are stored before Connect, since the client can call OnClient while it is being
// made.
Avahi::Avahi(Log log, std::function<void()> changed) : m(std::make_unique<Impl>())
{
    m->log = std::move(log);
    m->changed = std::move(changed);
    m->poll = avahi_threaded_poll_new();
    if (!m->poll) {
        m->log("mDNS: cannot start Avahi's event loop; no mDNS browse or announcement");
        // With no loop there will be no answers, so Registries returns an empty list at once.
        m->allForNow = true;
        return;
    }
    // Needs no lock, because the thread that would share this state starts only on the next line.
    m->Connect();
    avahi_threaded_poll_start(m->poll);
}

Avahi::~Avahi()
{
    if (!m->poll)
        return;
    // Stopped first so that no callback runs during the clean-up. This joins Avahi's thread, so
    // the object must not be destroyed from one of its callbacks. The client goes before the poll,
    // which it still uses.
    avahi_threaded_poll_stop(m->poll);
    // Freeing the client withdraws the announcement at once, rather than at the daemon's time-out.
    if (m->client)
        avahi_client_free(m->client);
    avahi_threaded_poll_free(m->poll);
}

// Takes only `lock`, and the wait releases it, so Avahi's thread can go on storing results. When
// `settle` runs out, what has been found so far is returned.
std::vector<ServiceInstance> Avahi::Registries(std::chrono::milliseconds settle)
{
    std::unique_lock<std::mutex> guard(m->lock);
    m->settled.wait_for(guard, settle, [this] {
        return m->allForNow && std::all_of(m->entries.begin(), m->entries.end(), [](auto& e) {
                   return e.second.answered;
               });
    });
    // One instance per name, IPv4 first: the node's own default listening address is IPv4.
    std::map<std::string, ServiceInstance> byName;
    for (const auto& [key, e] : m->entries) {
        if (!e.found)
            continue;
        // Leaves out interface and protocol, so the results for one registry share a key whatever
        // the case of its name.
        const std::string name = Lower(std::get<2>(key)) + "." + std::get<3>(key);
        auto it = byName.find(name);
        // The resolver was asked for addresses of the protocol browsed, so this also tells the
        // family of the address.
        const bool v4 = std::get<1>(key) == AVAHI_PROTO_INET;
        // An IPv4 result replaces an IPv6 one but never another IPv4 one, so the first IPv4 result
        // in key order stays.
        if (it == byName.end() || (v4 && it->second.address.find(':') != std::string::npos))
            byName[name] = *e.found;
    }
    std::vector<ServiceInstance> out;
    for (auto& [name, s] : byName)
        out.push_back(std::move(s));
    return out;
}

// For threads other than Avahi's, whose callbacks already run under the poll's lock. nullopt
// withdraws the announcement.
void Avahi::Announce(std::optional<Announcement> announcement)
{
    if (!m->poll)
        return;
    avahi_threaded_poll_lock(m->poll);
    // An equal announcement is dropped here, so repeated calls cause no traffic.
    if (announcement != m->wanted) {
        m->wanted = std::move(announcement);
        m->Publish();
    }
    avahi_threaded_poll_unlock(m->poll);
}

}  // namespace tarvo::nmos
