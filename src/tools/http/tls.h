// TLS for the HTTP server: the certificate of each handshake comes from a callback that
// sees the client's server name (SNI), so certificates can be obtained, renewed and swapped while
// the server runs. The ACME TLS-ALPN-01 challenge is recognised: a handshake that offers only the
// ALPN protocol "acme-tls/1" asks the callback for the challenge certificate and carries no HTTP.
//
// TLS 1.2 is the least version accepted; ALPN selects "h2" when the client offers it, else
// "http/1.1". One OpenSSL context is built per
// certificate the callback hands out and cached by the certificate's address, so a handshake costs
// no context set-up; at most TLSOptions::max_cached_contexts are kept.
#pragma once

#include <openssl/types.h>  // the OpenSSL type names alone, to keep this header light

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kd::http {

// A certificate chain with its private key.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> chain;  // leaf first, then the intermediates
  std::shared_ptr<EVP_PKEY> key;

  // Parses the PEM chain (leaf first) and the PEM private key; fails when either is missing or
  // the key does not belong to the leaf.
  static Result<std::shared_ptr<const TLSCertificate>> FromPEM(std::string_view chain_pem,
                                                               std::string_view key_pem);
};

using TLSCertificatePtr = std::shared_ptr<const TLSCertificate>;

// The certificate for a handshake. server_name is the client's SNI name in lower case, empty
// when it sent none; acme_tls_alpn is true when the client offered only "acme-tls/1" (the answer
// is then the challenge certificate). A failure aborts the handshake with an alert. Called on the
// server's threads, concurrently.
using GetCertificateFunc =
    std::function<Result<TLSCertificatePtr>(std::string_view server_name, bool acme_tls_alpn)>;

struct TLSOptions {
  GetCertificateFunc get_certificate;  // required
  // OpenSSL contexts kept for the certificates seen last; beyond, the least recently used one is
  // dropped (a handshake that needs it again builds it anew). 0: none is kept.
  size_t max_cached_contexts = 64;
};

// The ALPN protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view kACMETLSALPNProtocol = "acme-tls/1";

// The server side of TLS for one listener: the context new connections start from, which picks
// each handshake's certificate through the callback.
class TLSServerContext {
 public:
  static Result<std::unique_ptr<TLSServerContext>> Create(TLSOptions options);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

  boost::asio::ssl::context& Context() { return *context_; }
  // How many certificates have a context cached.
  size_t CachedContexts() const;

 private:
  struct Cached {
    TLSCertificatePtr certificate;  // held so that its address is not reused while cached
    SSL_CTX* context = nullptr;
    uint64_t last_used = 0;
  };

  TLSServerContext(TLSOptions options, std::unique_ptr<boost::asio::ssl::context> context);
  static int OnClientHello(SSL* ssl, int* alert, void* arg);
  // The cached context for the certificate, built on first use; null when it cannot be built.
  SSL_CTX* ContextFor(const TLSCertificatePtr& certificate);

  TLSOptions options_;
  std::unique_ptr<boost::asio::ssl::context> context_;
  mutable std::mutex mu_;  // guards cache_, uses_
  std::map<const TLSCertificate*, Cached> cache_;
  uint64_t uses_ = 0;
};

// Whether the handshake of ssl settled on the "acme-tls/1" protocol.
bool SelectedACMETLSALPN(SSL* ssl);

// Parsers of ClientHello extension bodies; both fail on any malformed or truncated input.
// The host_name entry of a server_name extension, in lower case.
Result<std::string> ParseServerNameExtension(std::string_view data);
// The protocols of an application_layer_protocol_negotiation extension, in the client's order.
Result<std::vector<std::string>> ParseALPNExtension(std::string_view data);

}  // namespace kd::http
