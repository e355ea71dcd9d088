/*
 * Answers TLS handshakes with a certificate chosen per connection. Create builds the context that
 * connections start from, without a certificate, and hooks OnClientHello into it. That hook parses
 * the server name and ALPN offer, asks the callback for a certificate and moves the connection to
 * the context ContextFor built or cached for it; SelectALPN then settles the protocol. Configure
 * runs on the starting context and on each certificate's context, so both follow the same rules.
 * Concurrent handshakes share the cache and its use counter under mu_, while the certificate
 * callback runs outside that lock.
 */
#include "tools/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <limits>
#include <utility>

// Asio's TLS layer compiled once, here, like the rest of Asio in asio_beast.cpp.
#include <boost/asio/ssl/impl/src.hpp>

namespace kd::http {

namespace {

constexpr std::string_view kHTTP11Protocol = "http/1.1";
constexpr std::string_view kHTTP2Protocol = "h2";
// The same on every context, so that SSL_set_SSL_CTX keeps sessions valid across the switch.
constexpr unsigned char kSessionIDContext[] = "keldra-http";

// Big-endian, as TLS writes its lengths. The caller must have checked that at + 1 is inside data.
// The casts keep a byte such as 0x80 from being sign-extended: 00 80 gives 128.
uint16_t ReadUint16(std::string_view data, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                               static_cast<unsigned char>(data[at + 1]));
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure on the same thread is not described by a stale entry.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Picks "h2" when offered, else "http/1.1", or "acme-tls/1" when it is the only protocol
// offered. Other offers get no ALPN answer, and the connection goes on as HTTP/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void*) {
  std::string_view list(reinterpret_cast<const char*>(in), in_length);
  size_t count = 0;
  const unsigned char* acme = nullptr;
  const unsigned char* http11 = nullptr;
  // Each entry is a length byte followed by the name: for "h2" and "http/1.1", at goes from 0 to 3
  // to 12, the end of the list.
  for (size_t at = 0; at < list.size();) {
    size_t length = static_cast<unsigned char>(list[at]);
    if (length == 0 || at + 1 + length > list.size()) return SSL_TLSEXT_ERR_NOACK;
    std::string_view protocol = list.substr(at + 1, length);
    // Returning at once makes h2 win wherever the client placed it; http/1.1 is only remembered,
    // since h2 may still follow. The answer points into the client's list, so nothing is
    // allocated.
    if (protocol == kHTTP2Protocol) {
      *out = in + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    if (protocol == kHTTP11Protocol) http11 = in + at + 1;
    if (protocol == kACMETLSALPNProtocol) acme = in + at + 1;
    ++count;
    at += 1 + length;
  }
  if (http11 != nullptr) {
    *out = http11;
    *out_length = static_cast<unsigned char>(kHTTP11Protocol.size());
    return SSL_TLSEXT_ERR_OK;
  }
  // count includes unknown protocols, so "acme-tls/1" next to any other entry is not selected.
  // OnClientHello applies the same test when it asks for the challenge certificate.
  if (count == 1 && acme != nullptr) {
    *out = acme;
    *out_length = static_cast<unsigned char>(kACMETLSALPNProtocol.size());
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// What every context of a listener shares: versions, options, ALPN, sessions.
Result<> Configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return Failf("tls: setting the least version: {}", OpenSSLErrorText());
  // No renegotiation: a read could then need a write, and it has been a source of attacks.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Resumption by tickets only: no session cache to bound on the server.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The size less one leaves out the terminating zero of the literal.
  if (SSL_CTX_set_session_id_context(ctx, kSessionIDContext, sizeof kSessionIDContext - 1) != 1)
    return Failf("tls: setting the session context: {}", OpenSSLErrorText());
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return {};
}

}  // namespace

// Returns the first host_name entry, skipping entries of other types by their length. For example,
// 00 06 00 00 03 "A.b" has a list length of 6, type 0 and name length 3, and gives "a.b".
Result<std::string> ParseServerNameExtension(std::string_view data) {
  // struct { uint16 list_length; { uint8 type; uint16 length; opaque name[length]; }... }
  if (data.size() < 2 || ReadUint16(data, 0) != data.size() - 2)
    return Fail("tls: malformed server name extension");
  for (size_t at = 2; at < data.size();) {
    // at never passes data.size(), so the subtraction cannot wrap. The three bytes are the type
    // and the length read next.
    if (data.size() - at < 3) return Fail("tls: malformed server name extension");
    const unsigned char type = static_cast<unsigned char>(data[at]);
    const size_t length = ReadUint16(data, at + 1);
    at += 3;
    if (data.size() - at < length) return Fail("tls: malformed server name extension");
    std::string_view name = data.substr(at, length);
    at += length;
    if (type != 0) continue;  // only host_name is defined
    // One trailing dot is dropped, so "a.b." and "a.b" ask for the same certificate. A lone "."
    // becomes empty and is refused, and the length limit applies to what is left.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return Fail("tls: invalid server name");
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
      // Bytes from 0x80 up are refused whether char is signed or not: they are negative and meet
      // the first test, or large and meet the second.
      if (c <= ' ' || c >= 0x7f) return Fail("tls: invalid server name");
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
  }
  // A list without a host_name entry is no error: the result is the same empty name as when the
  // client sent no extension.
  return std::string();
}

Result<std::vector<std::string>> ParseALPNExtension(std::string_view data) {
  // struct { uint16 list_length; { uint8 length; opaque name[length]; }... }, not empty.
  if (data.size() < 3 || ReadUint16(data, 0) != data.size() - 2)
    return Fail("tls: malformed ALPN extension");
  std::vector<std::string> protocols;
  for (size_t at = 2; at < data.size();) {
    const size_t length = static_cast<unsigned char>(data[at]);
    ++at;
    // Comparing with the bytes left, after at has moved past the length byte, keeps substr from
    // quietly shortening a truncated name.
    if (length == 0 || data.size() - at < length) return Fail("tls: malformed ALPN extension");
    protocols.emplace_back(data.substr(at, length));
    at += length;
  }
  return protocols;
}

Result<TLSCertificatePtr> TLSCertificate::FromPEM(std::string_view chain_pem,
                                                  std::string_view key_pem) {
  // BIO_new_mem_buf takes an int length, so a larger size would not survive the casts below. The
  // BIOs read the caller's text in place, without a copy.
  if (chain_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Fail("tls: PEM text too large");
  auto certificate = std::make_shared<TLSCertificate>();
  std::unique_ptr<BIO, decltype(&BIO_free)> chain_bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
  if (!chain_bio) return Fail("tls: out of memory");
  while (X509* cert = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) {
    certificate->chain.emplace_back(cert, X509_free);
  }
  ERR_clear_error();  // the read that found no more blocks
  if (certificate->chain.empty()) return Fail("tls: no certificate in the PEM chain");

  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  if (!key_bio) return Fail("tls: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Failf("tls: reading the private key: {}", OpenSSLErrorText());
  // Owned before the check below, so the failing return frees the key too.
  certificate->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  if (X509_check_private_key(certificate->chain.front().get(), key) != 1) {
    ERR_clear_error();
    return Fail("tls: the private key does not match the certificate");
  }
  return certificate;
}

// Meaningful once the handshake has chosen a protocol; with none chosen the pointer stays null and
// the result is false. The name is not zero-terminated, hence the length.
bool SelectedACMETLSALPN(SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return protocol != nullptr &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == kACMETLSALPNProtocol;
}

Result<std::unique_ptr<TLSServerContext>> TLSServerContext::Create(TLSOptions options) {
  if (!options.get_certificate) return Fail("tls: no certificate callback");
  try {
    auto context =
        std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (auto r = Configure(context->native_handle()); !r) return Fail(r.error());
    auto out = std::unique_ptr<TLSServerContext>(
        new TLSServerContext(std::move(options), std::move(context)));
    // OpenSSL keeps this raw pointer, so the object must stay at its address and outlive the
    // handshakes started from its context. Moving the unique_ptr does not move the object.
    SSL_CTX_set_client_hello_cb(out->context_->native_handle(), OnClientHello, out.get());
    return out;
  } catch (const boost::system::system_error& e) {
    return Failf("tls: creating the context: {}", e.code().message());
  }
}

TLSServerContext::TLSServerContext(TLSOptions options,
                                   std::unique_ptr<boost::asio::ssl::context> context)
    : options_(std::move(options)), context_(std::move(context)) {}

TLSServerContext::~TLSServerContext() {
  // Gives up the cache's references only; a context still used by a connection lives until that
  // connection releases it.
  for (auto& [key, cached] : cache_) SSL_CTX_free(cached.context);
}

size_t TLSServerContext::CachedContexts() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// Runs before the version and the certificate are chosen: the name and the ALPN offer decide
// which certificate's context the connection switches to.
int TLSServerContext::OnClientHello(SSL* ssl, int* alert, void* arg) {
  // The alert sent on failure is whatever was set last: a decode error while the extensions are
  // parsed, an internal error from the callback onwards.
  auto* self = static_cast<TLSServerContext*>(arg);
  *alert = SSL_AD_DECODE_ERROR;
  std::string server_name;
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1) {
    auto name = ParseServerNameExtension({reinterpret_cast<const char*>(data), length});
    if (!name) return SSL_CLIENT_HELLO_ERROR;
    server_name = std::move(*name);
  }
  bool acme_tls_alpn = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &length) == 1) {
    auto protocols = ParseALPNExtension({reinterpret_cast<const char*>(data), length});
    if (!protocols) return SSL_CLIENT_HELLO_ERROR;
    acme_tls_alpn = protocols->size() == 1 && protocols->front() == kACMETLSALPNProtocol;
  }

  *alert = SSL_AD_INTERNAL_ERROR;
  Result<TLSCertificatePtr> certificate = Fail("tls: no certificate");
  // An exception must not unwind through OpenSSL's C frames, which called this function.
  try {
    certificate = self->options_.get_certificate(server_name, acme_tls_alpn);
  } catch (...) {
    return SSL_CLIENT_HELLO_ERROR;  // a throwing callback fails the handshake, not the server
  }
  // ContextFor reads the leaf and the key without checking them, so incomplete certificates stop
  // here.
  if (!certificate || !*certificate || (*certificate)->chain.empty() || !(*certificate)->key)
    return SSL_CLIENT_HELLO_ERROR;
  SSL_CTX* context = self->ContextFor(*certificate);
  if (context == nullptr) return SSL_CLIENT_HELLO_ERROR;
  SSL_CTX* switched = SSL_set_SSL_CTX(ssl, context);
  SSL_CTX_free(context);  // the reference ContextFor took; the connection holds its own
  return switched != nullptr ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
}

// Returns a reference the caller must free, so an eviction by another thread cannot destroy the
// context before the connection takes its own. The lock is held while building, so simultaneous
// handshakes with one new certificate build a single context.
SSL_CTX* TLSServerContext::ContextFor(const TLSCertificatePtr& certificate) {
  std::lock_guard lock(mu_);
  // A logical clock: each call gets a higher number, and the entry with the lowest is the least
  // recently used.
  ++uses_;
  if (auto it = cache_.find(certificate.get()); it != cache_.end()) {
    it->second.last_used = uses_;
    SSL_CTX_up_ref(it->second.context);
    return it->second.context;
  }

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  bool ok = Configure(context).has_value() &&
            SSL_CTX_use_certificate(context, certificate->chain.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(context, certificate->key.get()) == 1 &&
            SSL_CTX_check_private_key(context) == 1;
  // Starts at 1 because the leaf is already set. The add1 call takes its own reference, leaving
  // the certificate's shared_ptr in charge of its own.
  for (size_t i = 1; ok && i < certificate->chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(context, certificate->chain[i].get()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    SSL_CTX_free(context);
    return nullptr;
  }
  if (options_.max_cached_contexts == 0) return context;  // the caller's reference is the only one

  // The limit is at least 1 here, so the cache is not empty inside the loop. With a limit of 2 and
  // entries last used at 5 and 9, the one at 5 goes and the new one takes its place.
  while (cache_.size() >= options_.max_cached_contexts) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    SSL_CTX_free(oldest->second.context);  // connections using it keep their own reference
    cache_.erase(oldest);
  }
  cache_.emplace(certificate.get(), Cached{certificate, context, uses_});
  // The reference from SSL_CTX_new now belongs to the cache; this second one is for the caller.
  SSL_CTX_up_ref(context);
  return context;
}

}  // namespace kd::http
