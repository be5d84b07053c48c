// SPDX-License-Identifier: GPL-3.0-or-later
// Access tokens as the node checks them: signed by a key of the test's own
// authorization server (a real RSA key, tokens made as such a server makes them),
// then tampered with, expired, for another audience, short of a permission.
#include "nmos/access.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>

using namespace tarvo::nmos;
using Json = nlohmann::json;

namespace {

// Makes access tokens with a fresh RSA key, publishes the public half as a key set, and checks
// what Authorize answers at a fixed time, so no result depends on the machine's clock. Server
// holds the key pair; Claims and kHeader give the accepted token from which the refused ones
// depart. AccessTest shares one Server among its tests, and Keys must parse that server's key set
// before a token can be checked. The first test varies the token against one path, the second
// varies method and path against two tokens, and the last calls the helper functions directly.
constexpr int64_t kNow = 1'800'000'000;

// Encodes without the trailing = signs, as token parts require. A lone "a" is 01100001: the top
// six bits, 24, give Y, and the two left over are padded to 010000, 16, giving Q, so the result is
// "YQ".
std::string Base64Url(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Bits already written out are not cleared. They move up and fall off the 32-bit value,
        // and the mask with 63 hides them; at most 12 bits are still to be written here.
        bits = bits << 8 | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    // Two or four bits may remain; they go to the top of a last group, with zeros below.
    if (count > 0)
        out.push_back(alphabet[(bits << (6 - count)) & 63]);
    return out;
}

struct Server {
    // The deleter's type is a function pointer, so it has to be passed along with the key. Each
    // Server generates its own pair.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};

    // Publishes the modulus and exponent, never the private part. The default kid is the one
    // kHeader names.
    std::string Jwks(const std::string& kid = "k1") const
    {
        const auto part = [&](const char* name) {
            BIGNUM* bn = nullptr;
            // With bn null, OpenSSL allocates the number, and it is the caller's to free.
            EVP_PKEY_get_bn_param(key.get(), name, &bn);
            // BN_bn2bin writes big-endian without leading zeros, so the buffer is exactly
            // BN_num_bytes long. The usual exponent 65537 is the three bytes 01 00 01 and encodes
            // as "AQAB".
            std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
            BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
            BN_free(bn);
            return Base64Url(bytes);
        };
        return Json{{"keys", {{{"kty", "RSA"}, {"use", "sig"}, {"alg", "RS512"}, {"kid", kid},
                               {"n", part(OSSL_PKEY_PARAM_RSA_N)}, {"e", part(OSSL_PKEY_PARAM_RSA_E)}}}}}
            .dump();
    }

    // Signs the two encoded parts joined by a dot, not the raw JSON. The signature is RSA with
    // SHA-512 whatever the header says, so the "none" and "RS256" cases carry an RS512 signature
    // under another name.
    std::string Sign(const Json& header, const Json& claims) const
    {
        const std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t length = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key.get());
        // A null buffer asks for the length alone: 256 bytes for a 2048-bit key. The next call
        // signs.
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string signature(length, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        signature.resize(length);
        return input + "." + Base64Url(signature);
    }
};

// The claims of an accepted token. Reading is granted on both APIs, writing on one converter of
// the ncp API, and the token ends an hour after kNow.
Json Claims()
{
    return {{"iss", "https://auth.studio.example"},
            {"sub", "operator@studio.example"},
            {"aud", {"https://*.studio.example", "https://*.local"}},
            {"exp", kNow + 3600},
            {"iat", kNow},
            {"client_id", "controller-1"},
            {"scope", "node ncp"},
            {"x-nmos-node", {{"read", {"*"}}}},
            {"x-nmos-ncp", {{"read", {"*"}}, {"write", {"TVN3A-0001"}}}}};
}

const Json kHeader = {{"typ", "JWT"}, {"alg", "RS512"}, {"kid", "k1"}};

class AccessTest : public ::testing::Test {
protected:
    // Generating an RSA key is slow, so the suite makes one and the tests only read it.
    static void SetUpTestSuite() { server = new Server; }
    static void TearDownTestSuite() { delete server; }

    // ASSERT macros need a void function, so a parse failure is recorded by EXPECT and an empty
    // key set returned; the test then goes on instead of dereferencing nothing.
    PublicKeys Keys(const Server& s) const
    {
        std::string error;
        auto keys = PublicKeys::FromJwks(s.Jwks(), &error);
        EXPECT_TRUE(keys) << error;
        return keys ? *keys : PublicKeys();
    }
    TokenPolicy policy{{"rack4.studio.example"}, {"https://auth.studio.example"}};
    static Server* server;
};
Server* AccessTest::server = nullptr;

TEST_F(AccessTest, TokensAndTheirClaims)
{
    const PublicKeys keys = Keys(*server);
    // The change is made to a new copy before signing, so these tokens have a matching signature
    // and differ in their claims.
    const auto with = [](const std::function<void(Json&)>& change) {
        Json c = Claims();
        change(c);
        return c;
    };
    const std::string good = server->Sign(kHeader, Claims());
    std::string tampered = good;
    // The fifth character after the first dot lies in the claims part. Json writes keys sorted, so
    // that part starts "eyJhdWQi" and the d becomes an e, still a base64url letter, while the
    // signature stays the old one.
    tampered[tampered.find('.') + 5] ^= 1;
    // The two iat cases bracket the clock difference allowed: 5 seconds ahead passes, 300 does
    // not.
    struct Case {
        const char* what;
        std::string token;
        Access expected;
    } cases[] = {
        {"a good token", good, Access::Allowed},
        {"none", "", Access::Unauthorized},
        {"claims changed after signing", tampered, Access::Unauthorized},
        {"expired", server->Sign(kHeader, with([](Json& c) { c["exp"] = kNow - 1; })), Access::Unauthorized},
        {"no expiry", server->Sign(kHeader, with([](Json& c) { c.erase("exp"); })), Access::Unauthorized},
        {"issued in the future", server->Sign(kHeader, with([](Json& c) { c["iat"] = kNow + 300; })),
         Access::Unauthorized},
        {"issued a little ahead (another clock)", server->Sign(kHeader, with([](Json& c) { c["iat"] = kNow + 5; })),
         Access::Allowed},
        {"not valid yet", server->Sign(kHeader, with([](Json& c) { c["nbf"] = kNow + 300; })), Access::Unauthorized},
        {"another audience", server->Sign(kHeader, with([](Json& c) { c["aud"] = {"https://*.other.example"}; })),
         Access::Unauthorized},
        {"no audience", server->Sign(kHeader, with([](Json& c) { c.erase("aud"); })), Access::Unauthorized},
        {"an audience with a port", server->Sign(kHeader, with([](Json& c) {
             c["aud"] = {"https://rack4.studio.example:8080"};
         })),
         Access::Unauthorized},
        {"the audience as a plain name", server->Sign(kHeader, with([](Json& c) { c["aud"] = "rack4.studio.example"; })),
         Access::Allowed},
        {"another issuer", server->Sign(kHeader, with([](Json& c) { c["iss"] = "https://evil.example"; })),
         Access::Unauthorized},
        {"no subject", server->Sign(kHeader, with([](Json& c) { c.erase("sub"); })), Access::Unauthorized},
        {"no client", server->Sign(kHeader, with([](Json& c) { c.erase("client_id"); })), Access::Unauthorized},
        {"azp for the client", server->Sign(kHeader, with([](Json& c) {
             // azp counts when client_id is missing; the case before shows that having neither is
             // refused.
             c.erase("client_id");
             c["azp"] = "controller-1";
         })),
         Access::Allowed},
        {"alg none", server->Sign({{"alg", "none"}}, Claims()), Access::Unauthorized},
        {"RS256", server->Sign({{"alg", "RS256"}}, Claims()), Access::Unauthorized},
        {"not three parts", "abc.def", Access::Unauthorized},
        {"not base64url", "a+b.c/d.e=f", Access::Unauthorized},
    };
    // Claims grants this method and path, so a refusal comes from the token and not from a
    // permission.
    for (const Case& c : cases)
        EXPECT_EQ(Authorize(c.token, keys, policy, "GET", "/x-nmos/node/v1.3/self", kNow).access, c.expected)
            << c.what;
    // A token of another authorization server's key.
    Server other;
    // The other server also calls its key k1, so the kid matches and the signature does not.
    EXPECT_EQ(Authorize(other.Sign(kHeader, Claims()), keys, policy, "GET", "/x-nmos/node/v1.3/self", kNow).access,
              Access::Unauthorized);
    // An accepted token says when it ends, for a session to end with it.
    EXPECT_EQ(Authorize(good, keys, policy, "GET", "/x-nmos/node/v1.3/self", kNow).expires, kNow + 3600);
}

TEST_F(AccessTest, PathsAgainstPermissions)
{
    const PublicKeys keys = Keys(*server);
    const std::string token = server->Sign(kHeader, Claims());
    // Drops both the ncp claim and the ncp scope, leaving a valid token with no right to that API.
    const std::string nodeOnly = server->Sign(kHeader, [] {
        Json c = Claims();
        c.erase("x-nmos-ncp");
        c["scope"] = "node";
        return c;
    }());
    // A null token means the request has none. Missing credentials give Unauthorized, a valid
    // token without the right gives Forbidden, and the paths above the APIs are open to all. A
    // path climbing above the root is Forbidden even with a good token.
    struct Case {
        const char* method;
        const char* path;
        const std::string* token;
        Access expected;
    } cases[] = {
        {"GET", "/", nullptr, Access::Allowed},
        {"GET", "/x-nmos/", nullptr, Access::Allowed},
        {"GET", "/x-nmos", nullptr, Access::Allowed},
        {"GET", "/x-nmos/node/", nullptr, Access::Unauthorized},
        {"GET", "/x-nmos/node/v1.3/self", nullptr, Access::Unauthorized},
        {"GET", "/x-nmos/node/v1.3/", &token, Access::Allowed},
        {"GET", "/x-nmos/node/v1.3/devices/", &token, Access::Allowed},
        {"POST", "/x-nmos/node/v1.3/self", &token, Access::Forbidden},  // read only
        {"GET", "/x-nmos/ncp/v1.0/TVN3A-0001", &token, Access::Allowed},
        {"PUT", "/x-nmos/ncp/v1.0/TVN3A-0001", &token, Access::Allowed},
        {"PUT", "/x-nmos/ncp/v1.0/TVN3A-0002", &token, Access::Forbidden},
        // Dot segments resolved before the match: no climbing out of what is granted.
        {"PUT", "/x-nmos/ncp/v1.0/TVN3A-0001/../TVN3A-0002", &token, Access::Forbidden},
        {"PUT", "/x-nmos/ncp/v1.0/./TVN3A-0001", &token, Access::Allowed},
        {"GET", "/x-nmos/ncp/v1.0/TVN3A-0001", &nodeOnly, Access::Forbidden},
        {"GET", "/x-nmos/ncp/", &nodeOnly, Access::Forbidden},
        {"GET", "/x-nmos/node/v1.3/../../ncp/v1.0/TVN3A-0001", &nodeOnly, Access::Forbidden},
        {"GET", "/../../x-nmos/node/v1.3/self", &token, Access::Forbidden},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Authorize(c.token ? *c.token : "", keys, policy, c.method, c.path, kNow).access, c.expected)
            << c.method << " " << c.path;
}

TEST(Access, Pieces)
{
    // b is taken back by the two dots, the single dot vanishes, and the closing slash stays.
    EXPECT_EQ(NormalizedPath("/a/b/../c/./d/"), "/a/c/d/");
    EXPECT_EQ(NormalizedPath("/a//b"), "/a/b");
    // Nothing lies above the root, so there is no path to return.
    EXPECT_FALSE(NormalizedPath("/.."));
    EXPECT_TRUE(AudienceMatches("https://node-*.studio.example", {"node-4.studio.example"}));
    EXPECT_TRUE(AudienceMatches("RACK4.studio.example", {"rack4.studio.example"}));
    EXPECT_FALSE(AudienceMatches("https://*.studio.example/path", {"rack4.studio.example"}));
    // The pattern has to cover the whole name, so a longer name that merely contains a match
    // fails.
    EXPECT_FALSE(AudienceMatches("https://*.studio.example", {"rack4.studio.example.evil"}));
    EXPECT_TRUE(PathMatches("single/senders/*/constraints", "single/senders/ea38/constraints"));
    EXPECT_FALSE(PathMatches("single/*", "bulk/x"));
    EXPECT_EQ(BearerToken("Bearer abc.def.ghi", ""), "abc.def.ghi");
    EXPECT_EQ(BearerToken("bearer  abc.def.ghi ", ""), "abc.def.ghi");
    // Without a header the token is taken from the query, here from its second parameter.
    EXPECT_EQ(BearerToken("", "x=1&access_token=abc.def.ghi"), "abc.def.ghi");
    EXPECT_EQ(BearerToken("Basic Zm9v", ""), "");
    EXPECT_EQ(Challenge({Access::Unauthorized, "no access token", 0}), "Bearer");
    // A double quote would end the quoted description, so it is turned into a single one.
    EXPECT_EQ(Challenge({Access::Forbidden, "say \"no\"", 0}),
              "Bearer error=\"insufficient_scope\", error_description=\"say 'no'\"");
    std::string error;
    // A key set without a usable RSA key is an error, not an empty success.
    EXPECT_FALSE(PublicKeys::FromJwks("{\"keys\": [{\"kty\": \"EC\"}]}", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(PublicKeys::FromJwks("not json", &error));
}

}  // namespace
