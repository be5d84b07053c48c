// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/tls.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::nmos {

namespace {
namespace ssl = boost::asio::ssl;

// Forward-secret suites only, ECDSA before RSA, AEAD before CBC, as NMOS facilities order them.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";
// TLS 1.3 suites are a separate setting in OpenSSL: the list above leaves them alone, and this one
// does not touch TLS 1.2.
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// What OpenSSL said, first cause first, its queue emptied.
std::string OpensslError()
{
    // Reading the queue also empties it, so a later failure on this thread does not report these
    // errors again. A reason already contained in the text is skipped: "no start line", "PEM lib",
    // "PEM lib" gives "no start line; PEM lib".
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        // Null when OpenSSL has no text for the reason; the generic string with the numeric code
        // then stands in.
        const char* reason = ERR_reason_error_string(e);
        const std::string said = reason ? reason : text;
        if (out.find(said) == std::string::npos)
            out += (out.empty() ? "" : "; ") + said;
    }
    // A call can fail without queuing anything, and the callers' messages still need words in
    // their parentheses.
    return out.empty() ? "not what was expected" : out;
}

// Whether `path` opens for reading, else why not (the service's user may lack the permission).
bool Readable(const std::string& path, std::string* error)
{
    // Opening the file tests the permissions the process really runs with, and errno gives a
    // plainer message than OpenSSL's.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// An encrypted key is refused rather than asked for on a terminal nobody watches.
int NoPassword(char*, int, int, void*)
{
    // Zero is the length of the password; OpenSSL then fails to decrypt, and ServerTlsContext
    // reports the key as not an unencrypted one.
    return 0;
}

// Shared by server and client contexts, so both ends keep the same floor of TLS 1.2 and the same
// suites.
bool CommonSettings(SSL_CTX* c, std::string* error)
{
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(c, kTls12Suites) != 1 ||
        SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1) {
        *error = "cannot set the TLS versions and cipher suites: " + OpensslError();
        return false;
    }
    SSL_CTX_set_default_passwd_cb(c, NoPassword);
    return true;
}

std::string KeyKind(int type)
{
    switch (type) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_EC:
        return "ECDSA";
    case EVP_PKEY_ED25519:
        return "Ed25519";
    default:
        return "type " + std::to_string(type);
    }
}
}  // namespace

// Returns null with `error` set at the first chain that fails, so a caller never gets a context
// holding only some of the chains. `error` must not be null; `warnings` may be.
std::shared_ptr<ssl::context> ServerTlsContext(const std::vector<TlsChain>& chains, std::string* error,
                                               std::vector<std::string>* warnings)
{
    if (chains.empty()) {
        *error = "no certificate given";
        return nullptr;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* c = context->native_handle();
    // The error queue belongs to the thread, not to the context: leftovers from other work would
    // otherwise appear in the messages below.
    ERR_clear_error();
    if (!CommonSettings(c, error))
        return nullptr;
    // Without this the client's order of preference decides, and the order of kTls12Suites would
    // mean nothing.
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_dh_auto(c, 1);  // for the DHE suites: parameters as strong as the certificate's key
    std::set<int> kinds;
    for (const TlsChain& chain : chains) {
        if (!Readable(chain.certificate, error) || !Readable(chain.key, error))
            return nullptr;
        if (SSL_CTX_use_certificate_chain_file(c, chain.certificate.c_str()) != 1) {
            *error = chain.certificate + ": not a PEM certificate chain (" + OpensslError() + ")";
            return nullptr;
        }
        // One chain per key type: a second of the same kind would silently take the first's place.
        X509* certificate = SSL_CTX_get0_certificate(c);
        // The type is the key's algorithm, not its size or curve: a P-256 chain followed by a
        // P-384 one is refused as a second ECDSA. The pointer is borrowed from the context and
        // must not be freed.
        const int kind = certificate ? EVP_PKEY_get_base_id(X509_get0_pubkey(certificate)) : 0;
        if (!kinds.insert(kind).second) {
            *error = chain.certificate + ": a second " + KeyKind(kind) + " certificate; give one chain per key type";
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(c, chain.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            *error = chain.key + ": not an unencrypted PEM private key (" + OpensslError() + ")";
            return nullptr;
        }
        if (SSL_CTX_check_private_key(c) != 1) {
            *error = chain.key + ": not the key of the certificate in " + chain.certificate + " (" + OpensslError() + ")";
            return nullptr;
        }
        // From here on nothing can refuse the chain, so a caller that wants no warnings goes
        // straight to the next one.
        if (!warnings)
            continue;
        // Served all the same (a clock may be wrong), but clients will refuse it: said at once.
        if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0)
            warnings->push_back(chain.certificate + ": the certificate has expired; clients will refuse it");
        else if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0)
            warnings->push_back(chain.certificate + ": the certificate is not valid yet; clients will refuse it");
        // Only the read bit for others counts: 0644 warns, 0640 does not. A failed stat adds no
        // warning.
        struct stat key{};
        if (stat(chain.key.c_str(), &key) == 0 && (key.st_mode & S_IROTH))
            warnings->push_back(chain.key + ": every user of this machine may read this private key (chmod o-r)");
    }
    return context;
}

std::shared_ptr<ssl::context> ClientTlsContext(const std::string& caFile, std::string* error)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* c = context->native_handle();
    ERR_clear_error();
    if (!CommonSettings(c, error))
        return nullptr;
    // A given file replaces the system's CAs rather than adding to them.
    if (!caFile.empty()) {
        if (!Readable(caFile, error))
            return nullptr;
        if (SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr) != 1) {
            *error = caFile + ": not a PEM bundle of CA certificates (" + OpensslError() + ")";
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
        *error = "cannot read the system's trusted CAs (" + OpensslError() + ")";
        return nullptr;
    }
    // This makes the handshake fail on an untrusted chain, but it does not compare names;
    // ExpectName does that for each connection.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return context;
}

// Must be called before the handshake, which is when the name is sent and checked. False means a
// setting was not accepted, and the connection should not go on.
bool ExpectName(SSL* ssl, const std::string& name)
{
    // A failed parse is the ordinary case here: it marks `name` as a host name.
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(name, notAddress);
    if (!notAddress)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

// A failed handshake gives only a general error; the verify result kept in `ssl` tells why the
// certificate was turned down. With a null `ssl`, or when verification found nothing wrong, the
// caller's `fallback` is returned unchanged.
std::string TlsFailure(SSL* ssl, const std::string& fallback)
{
    const long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verdict != X509_V_OK)
        return std::string("its certificate was refused: ") + X509_verify_cert_error_string(verdict);
    return fallback;
}

}  // namespace tarvo::nmos
