// SPDX-License-Identifier: GPL-3.0-or-later
// Access tokens as an NMOS resource server checks them (IS-10, BCP-003-02): a JWS
// signed RS512 by one of the authorization server's keys (its JWKS), its claims
// (issuer, audience, lifetime, client), then the request's path against the
// token's x-nmos-* permissions. No I/O: the keys are given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::nmos {

// The RSA signing keys of a JWKS document.
class PublicKeys {
public:
    PublicKeys();
    ~PublicKeys();
    PublicKeys(const PublicKeys&);
    PublicKeys& operator=(const PublicKeys&);
    // Keys of other kinds, uses or algorithms, and RSA keys under 2048 bits, are
    // skipped; nullopt with `error` when the document holds no key to use.
    static std::optional<PublicKeys> FromJwks(std::string_view json, std::string* error);
    std::size_t Size() const;
    // Whether `signature` over `input` is RS512 by the key `kid` names, or, without
    // one (or none that matches), by any key held.
    bool Verify(std::string_view input, std::string_view signature, std::string_view kid) const;

private:
    struct Key;
    std::vector<std::shared_ptr<Key>> m_keys;
};

struct TokenPolicy {
    std::vector<std::string> audiences;  // the names this node answers to; `aud` must match one
    std::vector<std::string> issuers;    // accepted `iss` values; any when empty
    int64_t leeway = 30;                 // seconds another machine's clock may run ahead (iat, nbf)
};

enum class Access { Allowed, Unauthorized, Forbidden };

struct AccessDecision {
    Access access = Access::Unauthorized;
    std::string why;      // for the log and the challenge; never the token
    int64_t expires = 0;  // the token's `exp`, when one was accepted
};

// What `token` (empty: none was sent) allows of `method` on `path` (no query) at `now`
// (seconds since 1970, UTC): 401 without a valid token, 403 with one that does not
// permit the request; `/` and `/x-nmos` are read by anyone.
AccessDecision Authorize(std::string_view token, const PublicKeys& keys, const TokenPolicy& policy,
                         std::string_view method, std::string_view path, int64_t now);

// The bearer token of an Authorization header, or else of an `access_token` query
// parameter (which a browser's WebSocket can only send that way); empty when neither.
std::string BearerToken(std::string_view authorization, std::string_view query);
// The WWW-Authenticate header that answers `decision`.
std::string Challenge(const AccessDecision& decision);

// Pieces, for their tests.
// `path` with its dot segments resolved; nullopt when they would climb above the root.
std::optional<std::string> NormalizedPath(std::string_view path);
// Whether `aud` (a name or a scheme://name, `*` matching any run of characters) names one of `names`.
bool AudienceMatches(std::string_view aud, const std::vector<std::string>& names);
// Whether a permission's path specifier (`*` matching any run of characters) matches `path`.
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace tarvo::nmos
