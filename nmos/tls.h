// SPDX-License-Identifier: GPL-3.0-or-later
// TLS for the node's APIs and for its requests to registries: TLS 1.2 and 1.3
// only, forward-secret AEAD and SHA-2 suites in the order NMOS facilities ask
// for, no compression; certificates and keys read from files, one chain per
// key type (an RSA and an ECDSA chain may both be loaded; the client's
// suites choose).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tarvo::nmos {

struct TlsChain {
    std::string certificate;  // PEM: the server's certificate, then the chain to the CA
    std::string key;          // PEM: its private key
};

// A server context from `chains` (at least one), or nullptr with `error` naming
// the file and what is wrong with it. `warnings` gets what serves but should be
// seen to: a certificate expired or not valid yet, a key that every user may read.
std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const std::vector<TlsChain>& chains, std::string* error,
                                                            std::vector<std::string>* warnings = nullptr);

// A client context that checks a server's certificate against `caFile` (PEM),
// or the system's trusted CAs when it is empty; nullptr with `error` when the
// file cannot be used.
std::shared_ptr<boost::asio::ssl::context> ClientTlsContext(const std::string& caFile, std::string* error);

// Has the handshake on `ssl` check the server's certificate against `name`, a host
// name (sent as SNI too) or a numeric address; false when OpenSSL would not take it.
bool ExpectName(SSL* ssl, const std::string& name);

// Why the handshake on `ssl` failed, in words (the certificate check's verdict
// when that was it), after `fallback` when there is nothing better.
std::string TlsFailure(SSL* ssl, const std::string& fallback);

}  // namespace tarvo::nmos
