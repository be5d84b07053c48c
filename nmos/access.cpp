// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/access.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cctype>

namespace tarvo::nmos {

namespace {

using Json = nlohmann::json;

// A token larger than this is not one an authorization server issued for the NMOS APIs.
constexpr std::size_t kMaxToken = 16 * 1024;
constexpr int kMinRsaBits = 2048;  // RFC 7518, 3.3

std::optional<std::string> Base64Url(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;  // padding and other alphabets are not base64url as JWS writes it
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    if (count >= 6)
        return std::nullopt;  // a single character left over encodes no byte
    return out;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// `*` matches any run of characters, anything else itself.
bool Glob(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string_view> Split(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

bool IsRead(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

AccessDecision Refuse(Access access, std::string why)
{
    return {access, std::move(why), 0};
}

}  // namespace

struct PublicKeys::Key {
    std::string kid;
    EVP_PKEY* key = nullptr;
    ~Key() { EVP_PKEY_free(key); }
};

PublicKeys::PublicKeys() = default;
PublicKeys::~PublicKeys() = default;
PublicKeys::PublicKeys(const PublicKeys&) = default;
PublicKeys& PublicKeys::operator=(const PublicKeys&) = default;

std::size_t PublicKeys::Size() const
{
    return m_keys.size();
}

std::optional<PublicKeys> PublicKeys::FromJwks(std::string_view json, std::string* error)
{
    const Json doc = Json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
        *error = "not a JWKS document (an object with a \"keys\" array)";
        return std::nullopt;
    }
    PublicKeys out;
    for (const Json& jwk : doc["keys"]) {
        if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") || !jwk.contains("e") ||
            !jwk["n"].is_string() || !jwk["e"].is_string())
            continue;
        if (jwk.contains("use") && jwk["use"] != "sig")
            continue;
        if (jwk.contains("alg") && jwk["alg"] != "RS512")
            continue;
        const auto n = Base64Url(jwk["n"].get<std::string>());
        const auto e = Base64Url(jwk["e"].get<std::string>());
        if (!n || !e || n->empty() || e->empty() || e->size() > 8)
            continue;
        BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
        BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        if (bn && be && build && ctx && BN_num_bits(bn) >= kMinRsaBits &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be) &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
            auto k = std::make_shared<Key>();
            k->kid = jwk.contains("kid") && jwk["kid"].is_string() ? jwk["kid"].get<std::string>() : "";
            k->key = key;
            out.m_keys.push_back(std::move(k));
        } else {
            EVP_PKEY_free(key);
        }
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(bn);
        BN_free(be);
    }
    if (out.m_keys.empty()) {
        *error = "the JWKS holds no RSA signing key of 2048 bits or more";
        return std::nullopt;
    }
    return out;
}

bool PublicKeys::Verify(std::string_view input, std::string_view signature, std::string_view kid) const
{
    const auto check = [&](const Key& k) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, k.key) == 1 &&
                        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                                         input.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };
    // The named key first; then every key, as the authorization server may have rotated.
    for (const auto& k : m_keys)
        if (!kid.empty() && k->kid == kid && check(*k))
            return true;
    return std::any_of(m_keys.begin(), m_keys.end(), [&](const auto& k) { return check(*k); });
}

std::optional<std::string> NormalizedPath(std::string_view path)
{
    std::vector<std::string_view> kept;
    const auto parts = Split(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part == ".") {
            if (i + 1 == parts.size())
                kept.push_back("");
            continue;
        }
        if (part == "..") {
            if (kept.size() <= 1)
                return std::nullopt;  // above the root
            kept.pop_back();
            if (i + 1 == parts.size())
                kept.push_back("");
            continue;
        }
        if (part.empty() && i != 0 && i + 1 != parts.size())
            continue;  // "//" is one separator
        kept.push_back(part);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + std::string(kept[i]);
    return out.empty() ? std::string("/") : out;
}

bool AudienceMatches(std::string_view aud, const std::vector<std::string>& names)
{
    std::string name = Lower(aud);
    if (const std::size_t scheme = name.find("://"); scheme != std::string::npos)
        name = name.substr(scheme + 3);
    // A URI audience names a host only: one with a port or a path is not ours.
    if (name.empty() || name.find_first_of("/:?#") != std::string::npos)
        return false;
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Glob(name, Lower(n)); });
}

bool PathMatches(std::string_view pattern, std::string_view path)
{
    return Glob(pattern, path);
}

AccessDecision Authorize(std::string_view token, const PublicKeys& keys, const TokenPolicy& policy,
                         std::string_view method, std::string_view path, int64_t now)
{
    const auto normal = NormalizedPath(path);
    if (!normal)
        return Refuse(Access::Forbidden, "the path climbs above the root");
    const std::vector<std::string_view> parts = Split(*normal);  // "", "x-nmos", api, version, rest...
    const auto segment = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
    const bool underNmos = segment(1) == "x-nmos";
    const std::size_t depth = parts.size() - (parts.back().empty() ? 1 : 0);  // segments, the root counted
    // "/" and "/x-nmos" (with or without the trailing slash) are read by anyone.
    if (IsRead(method) && (depth <= 1 || (underNmos && depth == 2)))
        return {Access::Allowed, "", 0};

    if (token.empty())
        return Refuse(Access::Unauthorized, "no access token");
    if (token.size() > kMaxToken)
        return Refuse(Access::Unauthorized, "the access token is too large");
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return Refuse(Access::Unauthorized, "the access token is not a JWS in compact form");
    const auto headerText = Base64Url(token.substr(0, dot1));
    const auto payloadText = Base64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = Base64Url(token.substr(dot2 + 1));
    if (!headerText || !payloadText || !signature)
        return Refuse(Access::Unauthorized, "the access token is not base64url");
    const Json header = Json::parse(*headerText, nullptr, false);
    const Json claims = Json::parse(*payloadText, nullptr, false);
    if (!header.is_object() || !claims.is_object())
        return Refuse(Access::Unauthorized, "the access token's header or claims are not a JSON object");
    if (header.value("alg", "") != "RS512")
        return Refuse(Access::Unauthorized, "the access token is not signed RS512");
    const std::string kid = header.contains("kid") && header["kid"].is_string() ? header["kid"].get<std::string>() : "";
    if (!keys.Verify(token.substr(0, dot2), *signature, kid))
        return Refuse(Access::Unauthorized, "the access token's signature is not the authorization server's");

    const auto text = [&](const char* name) {
        return claims.contains(name) && claims[name].is_string() ? claims[name].get<std::string>() : std::string();
    };
    const auto number = [&](const char* name) -> std::optional<int64_t> {
        if (!claims.contains(name) || !claims[name].is_number())
            return std::nullopt;
        return static_cast<int64_t>(claims[name].get<double>());
    };
    const std::string iss = text("iss");
    if (iss.empty())
        return Refuse(Access::Unauthorized, "the access token names no issuer");
    if (!policy.issuers.empty() && std::find(policy.issuers.begin(), policy.issuers.end(), iss) == policy.issuers.end())
        return Refuse(Access::Unauthorized, "the access token's issuer is not a trusted authorization server");
    if (text("sub").empty())
        return Refuse(Access::Unauthorized, "the access token names no subject");
    if (text("client_id").empty() && text("azp").empty())
        return Refuse(Access::Unauthorized, "the access token names no client");
    const auto exp = number("exp");
    if (!exp)
        return Refuse(Access::Unauthorized, "the access token has no expiry");
    if (*exp < now)
        return Refuse(Access::Unauthorized, "the access token has expired");
    if (const auto iat = number("iat"); iat && *iat > now + policy.leeway)
        return Refuse(Access::Unauthorized, "the access token was issued in the future");
    if (const auto nbf = number("nbf"); nbf && *nbf > now + policy.leeway)
        return Refuse(Access::Unauthorized, "the access token is not valid yet");
    bool forUs = false;
    if (claims.contains("aud")) {
        const Json& aud = claims["aud"];
        if (aud.is_string())
            forUs = AudienceMatches(aud.get<std::string>(), policy.audiences);
        else if (aud.is_array())
            for (const Json& a : aud)
                forUs = forUs || (a.is_string() && AudienceMatches(a.get<std::string>(), policy.audiences));
    }
    if (!forUs)
        return Refuse(Access::Unauthorized, "the access token is not for this node (its audience)");

    const AccessDecision allowed{Access::Allowed, "", *exp};
    if (!underNmos)
        return allowed;  // not an NMOS API: the token's validity is enough to be told 404
    const std::string api(segment(2));
    const std::string claim = "x-nmos-" + api;
    const Json* permissions = claims.contains(claim) && claims[claim].is_object() ? &claims[claim] : nullptr;
    if (depth <= 4) {
        // The API's and its version's own listing: the claim or the scope will do.
        std::string scopes = " " + text("scope") + " ";
        if (IsRead(method) && (permissions || scopes.find(" " + api + " ") != std::string::npos))
            return allowed;
        return Refuse(Access::Forbidden, "the access token grants nothing of the " + api + " API");
    }
    const char* kind = IsRead(method) ? "read" : "write";
    std::string rest;
    for (std::size_t i = 4; i < parts.size(); ++i)
        rest += (i > 4 ? "/" : "") + std::string(parts[i]);
    if (permissions && permissions->contains(kind) && (*permissions)[kind].is_array())
        for (const Json& p : (*permissions)[kind])
            if (p.is_string() && PathMatches(p.get<std::string>(), rest))
                return allowed;
    return Refuse(Access::Forbidden, std::string("the access token does not grant ") + kind + " of " + *normal);
}

std::string BearerToken(std::string_view authorization, std::string_view query)
{
    const auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    authorization = trim(authorization);
    if (authorization.size() > 7 && Lower(authorization.substr(0, 7)) == "bearer ")
        return std::string(trim(authorization.substr(7)));
    std::size_t at = 0;
    while (at < query.size()) {
        const std::size_t amp = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, amp - at);
        if (pair.substr(0, 13) == "access_token=")
            return std::string(pair.substr(13));  // base64url and dots: nothing to decode
        at = amp + 1;
    }
    return {};
}

std::string Challenge(const AccessDecision& decision)
{
    std::string why = decision.why;
    std::replace(why.begin(), why.end(), '"', '\'');
    if (decision.access == Access::Forbidden)
        return "Bearer error=\"insufficient_scope\", error_description=\"" + why + "\"";
    if (decision.why == "no access token")
        return "Bearer";  // RFC 6750: no error code for a request that sent none
    return "Bearer error=\"invalid_token\", error_description=\"" + why + "\"";
}

}  // namespace tarvo::nmos
