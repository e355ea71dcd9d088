// Client: the account side of the ACME protocol (RFC 8555) over libcurl.
//
// It discovers the directory, keeps a replay nonce (and retries a request once when the server
// answers badNonce), signs every POST as a flattened JWS with the ES256 account key (the "jwk"
// for newAccount, the account URL as "kid" afterwards), and reads the server's problem documents
// into errors that carry a Problem payload. The steps of issuing a certificate are separate calls
// so that the caller decides how challenges are answered (see Manager).
//
// Every request has a connect and a total timeout and a cap on the answer's size. HTTPS peers are
// checked against the system's trust store plus, optionally, the certificates of an extra CA file.
// Thread-safe: calls may run at the same time (each request has a handle of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/acme/crypto.h"
#include "tools/errors/error.h"
#include "tools/http/headers.h"

namespace kd::acme {

// The public production directory of the best-known free certificate authority.
inline constexpr std::string_view kDefaultDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";

// A problem document of the server (RFC 7807), carried by the errors it causes.
struct Problem : ErrorPayload {
  std::string type;  // "urn:ietf:params:acme:error:badNonce"...
  std::string detail;
  int status = 0;  // the HTTP status of the answer, 0 when embedded in an object
};

// The problem carried by the error, or null.
inline const Problem* ProblemOf(const Error& error) { return error.As<Problem>(); }

struct ClientOptions {
  std::string directory_url{kDefaultDirectoryURL};
  // PEM certificates trusted besides the system's store; empty: none.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};  // one request, whole
  // The most bytes of one answer's body; larger answers fail ("acme: response too large").
  size_t max_response_bytes = 1 << 20;
  // Waiting between polls when the server sends no Retry-After; a Retry-After is honoured
  // within [poll_interval, max_poll_interval].
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds max_poll_interval{std::chrono::seconds(60)};
  std::string user_agent = "keldra-acme";
};

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string revoke_cert;
  std::string key_change;
  std::string terms_of_service;  // meta.termsOfService, may be empty
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", "dns-01"...
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;
  std::string status;      // pending, valid, invalid, deactivated, expired, revoked
  std::string identifier;  // the DNS name
  bool wildcard = false;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
};

// One HTTP exchange, as the client saw it.
struct HTTPResponse {
  int status = 0;
  http::Headers header;
  std::string body;
};

class Client {
 public:
  Client(ClientOptions options, PKey account_key);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  const PKey& account_key() const { return account_key_; }

  // The server's directory, fetched once.
  Result<Directory> Discover();
  // Creates the account of the key, or finds it when it exists; returns its URL, which signs
  // every later request as "kid". Contacts are URLs ("mailto:admin@example.com").
  Result<std::string> Register(const std::vector<std::string>& contacts, bool agree_to_terms);
  // The account URL once Register succeeded, else "".
  std::string AccountURL() const;

  // The thumbprint of the account key and the key authorization of a challenge token.
  Result<std::string> Thumbprint() const;
  Result<std::string> KeyAuthorizationFor(std::string_view token) const;

  Result<Order> NewOrder(const std::vector<std::string>& names);
  Result<Order> GetOrder(std::string_view url);
  Result<Authorization> GetAuthorization(std::string_view url);
  // Tells the server the challenge is ready to be validated.
  Result<Challenge> Accept(const Challenge& challenge);
  // Polls the authorization until it is no longer pending; an invalid one fails with the
  // problem of its failed challenge.
  Result<Authorization> WaitAuthorization(std::string_view url,
                                          std::chrono::steady_clock::time_point deadline);
  // Polls the order while it is pending or processing; an invalid one fails with its problem.
  Result<Order> WaitOrder(std::string_view url, std::chrono::steady_clock::time_point deadline);
  // Sends the DER certificate request to the order's finalize URL; returns the order as the
  // server answered (usually still processing: WaitOrder then).
  Result<Order> Finalize(const Order& order, std::string_view csr_der);
  // Downloads the PEM chain (leaf first).
  Result<std::string> FetchCertificate(std::string_view url);

  // A plain unsigned request with the client's timeouts, size cap and trust store.
  Result<HTTPResponse> Fetch(std::string_view method, std::string_view url,
                             std::string_view body = {}, std::string_view content_type = {});

 private:
  // A signed POST; the payload "" is a POST-as-GET. Fails with the server's problem document.
  Result<HTTPResponse> Post(std::string_view url, std::string_view payload, bool use_jwk = false);
  Result<std::string> TakeNonce();
  void KeepNonce(const HTTPResponse& response);
  std::chrono::milliseconds PollDelay(const HTTPResponse& response) const;

  ClientOptions options_;
  PKey account_key_;
  mutable std::mutex mutex_;
  std::optional<Directory> directory_;
  std::string account_url_;
  std::vector<std::string> nonces_;
};

}  // namespace kd::acme
