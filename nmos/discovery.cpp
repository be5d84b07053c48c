// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/discovery.h"

#include <algorithm>
#include <exception>

namespace tarvo::nmos {

// Filters and orders the registries DNS-SD found, and builds the TXT record the node announces.
// Registries sends each instance through UsableRegistry, which gives nothing when the port,
// address, protocol, version, authorization or priority does not fit, and then hands the rest to
// OrderByPriority. NodeTxt stands apart and only formats its arguments.
std::optional<Registry> UsableRegistry(const ServiceInstance& service)
{
    if (service.port == 0 || service.address.empty())
        return std::nullopt;
    const auto value = [&](const char* key) {
        auto it = service.txt.find(key);
        return it == service.txt.end() ? std::string() : it->second;
    };
    const std::string proto = value("api_proto");
    if ((proto != "http" && proto != "https") || value("api_auth") == "true")
        return std::nullopt;
    // The commas added at both ends make v1.3 match as a whole list entry: v1.2,v1.3 becomes
    // ,v1.2,v1.3, and matches, while v1.30 does not.
    const std::string versions = "," + value("api_ver") + ",";
    if (versions.find(",v1.3,") == std::string::npos)
        return std::nullopt;
    std::string name = service.host;
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    Registry r{service.address, service.port, 100, proto == "https", name};
    try {
        std::size_t used = 0;
        const std::string pri = value("pri");
        r.priority = std::stoi(pri, &used);
        // std::stoi stops at the first character that is no digit: 10x gives 10 with used 2 of 3,
        // and is refused here.
        if (used != pri.size())
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // a registry without a priority is not one to choose
    }
    return r;
}

std::vector<Registry> Registries(const std::vector<ServiceInstance>& services)
{
    std::vector<Registry> out;
    for (const ServiceInstance& s : services)
        if (auto r = UsableRegistry(s))
            out.push_back(*r);
    thread_local std::mt19937 random{std::random_device{}()};
    OrderByPriority(out, random);
    return out;
}

void OrderByPriority(std::vector<Registry>& registries, std::mt19937& random)
{
    // The shuffle has to come first: the stable sort then keeps the shuffled order among equal
    // priorities.
    std::shuffle(registries.begin(), registries.end(), random);
    std::stable_sort(registries.begin(), registries.end(),
                     [](const Registry& a, const Registry& b) { return a.priority < b.priority; });
}

std::vector<std::string> NodeTxt(const ResourceVersions& v, bool https, bool auth)
{
    const auto n = [](uint8_t x) { return std::to_string(static_cast<unsigned>(x)); };
    return {std::string("api_proto=") + (https ? "https" : "http"),
            "api_ver=v1.3",
            std::string("api_auth=") + (auth ? "true" : "false"),
            "ver_slf=" + n(v.self),
            "ver_src=" + n(v.sources),
            "ver_flw=" + n(v.flows),
            "ver_dvc=" + n(v.devices),
            "ver_snd=" + n(v.senders),
            "ver_rcv=" + n(v.receivers)};
}

}  // namespace tarvo::nmos
