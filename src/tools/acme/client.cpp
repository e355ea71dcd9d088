/*
 * Talks to an ACME certificate server over libcurl and turns its JSON answers into plain structs.
 * Signed requests go through Post, which takes a nonce, signs, sends with Fetch and keeps the
 * nonce of the answer for later. Register comes first, since other signed requests name the
 * account URL it stores. A certificate then takes NewOrder, GetAuthorization, Accept,
 * WaitAuthorization, Finalize, WaitOrder and FetchCertificate. The mutex guards the cached
 * directory, the spare nonces and the account URL, and is not held during a network call.
 */
#include "tools/acme/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <memory>
#include <thread>
#include <utility>

#include "tools/http/serve_content.h"
#include "tools/security/base64.h"

namespace kd::acme {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view kJOSE = "application/jose+json";
// Bytes of a body quoted in an error when the server sent no problem document.
constexpr size_t kQuotedBodyBytes = 200;

// Runs from the constructor, so curl's global setup is complete before Fetch makes its first
// handle. Clients constructed at the same time on several threads wait here for the single call.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the two curl callbacks during one Fetch. The limit must be set before the
// transfer starts: at its default of 0 the first body byte would be refused.
struct Transfer {
  HTTPResponse response;
  size_t limit = 0;
  bool too_large = false;
};

// Curl delivers the body in chunks and treats a return value other than the chunk's length as a
// write error. With a limit of 1000 bytes and 900 held, a chunk of 200 is dropped whole and stops
// the transfer; a body of exactly 1000 bytes passes.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer->response.body.size() + length > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, length);
  return length;
}

// Curl calls this once per header line, the status line and the closing blank line included, with
// data that is not null-terminated. Lines without a colon are skipped, but the full length is
// still returned, as a smaller one would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->response.header.Clear();  // a new answer (after a 100 Continue)
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  transfer->response.header.Add(line.substr(0, colon), value);
  return length;
}

// Adds the extra CA file to the store curl already loaded with the system's certificates.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // An error code here stops the TLS setup, so an extra CA file that cannot be loaded fails the
  // request instead of going on with the system's certificates alone.
  if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// A missing member and one of another type both read as "", so callers test for an empty string
// rather than for presence.
std::string StringOf(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

// Gives nullopt when the value is missing or not an object. An object without the known members
// still gives a Problem with empty texts, which ProblemOfResponse checks for.
std::optional<Problem> ProblemFrom(const json::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::object& object = value->get_object();
  Problem problem;
  problem.type = StringOf(object, "type");
  problem.detail = StringOf(object, "detail");
  if (const json::value* status = object.if_contains("status"); status && status->is_int64()) {
    problem.status = static_cast<int>(status->get_int64());
  }
  return problem;
}

// The message is formatted before the problem is moved into the payload. Callers can read the
// type, detail and status from that payload instead of parsing the message.
Error ProblemError(Problem problem) {
  std::string message = problem.type.empty()
                            ? fmt::format("acme: {}", problem.detail)
                            : fmt::format("acme: {}: {}", problem.type, problem.detail);
  return Error::WithPayload(std::move(message),
                            std::make_shared<const Problem>(std::move(problem)));
}

// The problem document of a failed answer, or what can be said without one.
Problem ProblemOfResponse(const HTTPResponse& response) {
  std::error_code ec;
  json::value body = json::parse(response.body, ec);
  std::optional<Problem> problem;
  if (!ec) problem = ProblemFrom(&body);
  // A JSON body with neither type nor detail says nothing useful, so it is treated like a body
  // that is not JSON: "{}" sent with status 502 becomes "HTTP 502: {}".
  if (!problem || (problem->type.empty() && problem->detail.empty())) {
    problem = Problem{};
    problem->detail =
        fmt::format("HTTP {}: {}", response.status, response.body.substr(0, kQuotedBodyBytes));
  }
  // The real HTTP status replaces whatever status the document claims.
  problem->status = response.status;
  return *problem;
}

Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  std::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Failf("acme: {} is not a JSON object", what);
  return std::move(value.get_object());
}

// Items that are not strings are left out, so the result can be shorter than the JSON array; a
// missing member gives an empty list.
std::vector<std::string> Strings(const json::object& object, std::string_view name) {
  std::vector<std::string> out;
  const json::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_array()) return out;
  for (const json::value& item : value->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// The URL comes from the caller because the order object does not hold its own. The certificate
// stays empty until the server has issued one, and error is set when the order carries a problem
// document.
Order OrderFrom(const json::object& object, std::string_view url) {
  Order order;
  order.url = std::string(url);
  order.status = StringOf(object, "status");
  if (const json::value* ids = object.if_contains("identifiers"); ids && ids->is_array()) {
    for (const json::value& id : ids->get_array()) {
      if (id.is_object()) order.identifiers.push_back(StringOf(id.get_object(), "value"));
    }
  }
  order.authorizations = Strings(object, "authorizations");
  order.finalize = StringOf(object, "finalize");
  order.certificate = StringOf(object, "certificate");
  order.error = ProblemFrom(object.if_contains("error"));
  return order;
}

Authorization AuthorizationFrom(const json::object& object, std::string_view url) {
  Authorization authz;
  authz.url = std::string(url);
  authz.status = StringOf(object, "status");
  if (const json::value* id = object.if_contains("identifier"); id && id->is_object()) {
    authz.identifier = StringOf(id->get_object(), "value");
  }
  if (const json::value* wildcard = object.if_contains("wildcard"); wildcard) {
    // A value other than JSON true, such as the string "true", counts as false.
    authz.wildcard = wildcard->is_bool() && wildcard->get_bool();
  }
  if (const json::value* list = object.if_contains("challenges"); list && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      if (!item.is_object()) continue;
      const json::object& one = item.get_object();
      authz.challenges.push_back(Challenge{StringOf(one, "type"), StringOf(one, "url"),
                                           StringOf(one, "token"), StringOf(one, "status"),
                                           ProblemFrom(one.if_contains("error"))});
    }
  }
  return authz;
}

// Stopping at the deadline gives the polling loops one last request there: with 3 seconds left and
// a delay of 10, the caller sleeps 3, polls again and then times out if nothing has changed.
void SleepUntil(Clock::time_point wake, Clock::time_point deadline) {
  std::this_thread::sleep_until(std::min(wake, deadline));
}

}  // namespace

Client::Client(ClientOptions options, PKey account_key)
    : options_(std::move(options)), account_key_(std::move(account_key)) {
  GlobalInit();
}

// Uses a new curl handle per call, so threads share neither handle nor connection. Failure means
// that no complete answer arrived; an HTTP error status is returned as an ordinary response for
// the caller to judge.
Result<HTTPResponse> Client::Fetch(std::string_view method, std::string_view url,
                                   std::string_view body, std::string_view content_type) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("acme: curl_easy_init failed");
  Transfer transfer;
  transfer.limit = options_.max_response_bytes;
  std::string url_text(url);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, for threads
  // curl_easy_setopt is variadic and reads a long for these options, so the casts and the 1L
  // suffixes are needed wherever long differs in size from the argument's own type.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (!options_.extra_ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &options_.extra_ca_file);
  }
  struct curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying the body, which must therefore live until the
    // transfer ends. The explicit size below means the view needs no terminating null.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A header name with no value removes the header curl would add by itself, so a larger body is
    // sent without first waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    if (!content_type.empty()) {
      headers = curl_slist_append(headers, fmt::format("Content-Type: {}", content_type).c_str());
    }
  } else if (method != "GET") {
    return Failf("acme: unsupported method {}", method);
  }
  // Curl does not copy the list, so it has to stay alive through curl_easy_perform; header_list
  // frees it on return.
  header_list.reset(headers);
  if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(handle);
  // Tested before the curl code, because stopping in OnBody also makes curl report a write error,
  // which would hide the real reason.
  if (transfer.too_large) {
    return Failf("acme: response too large: {} {} exceeds {} bytes", method, url,
                 options_.max_response_bytes);
  }
  if (code != CURLE_OK) {
    return Failf("acme: {} {}: {}", method, url, curl_easy_strerror(code));
  }
  // CURLINFO_RESPONSE_CODE writes through a pointer to long, so an int must not be passed here.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

// Fetches the directory on first use and answers from the cached copy afterwards. The lock is
// released during the request, so two threads starting together may both fetch, and the later
// result stays. A failure caches nothing, and the next call tries again.
Result<Directory> Client::Discover() {
  {
    std::lock_guard lock(mutex_);
    if (directory_) return *directory_;
  }
  auto response = Fetch("GET", options_.directory_url);
  if (!response) return Fail(response.error().Wrap("acme: fetching the directory"));
  if (response->status != 200) {
    return Fail(ProblemError(ProblemOfResponse(*response)).Wrap("acme: fetching the directory"));
  }
  auto object = ParseObject(response->body, "the directory");
  if (!object) return Fail(object.error());
  Directory directory{StringOf(*object, "newNonce"),  StringOf(*object, "newAccount"),
                      StringOf(*object, "newOrder"),  StringOf(*object, "revokeCert"),
                      StringOf(*object, "keyChange"), ""};
  if (const json::value* meta = object->if_contains("meta"); meta && meta->is_object()) {
    directory.terms_of_service = StringOf(meta->get_object(), "termsOfService");
  }
  // These three URLs are what TakeNonce, Register and NewOrder post to or fetch from. The others
  // may be absent and then stay empty.
  if (directory.new_nonce.empty() || directory.new_account.empty() || directory.new_order.empty()) {
    return Fail("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  std::lock_guard lock(mutex_);
  directory_ = directory;
  return directory;
}

// Takes the newest spare nonce, or asks the server for one when none is left. Removing it under
// the lock means that two threads cannot sign with the same stored nonce, which a server accepts
// once. A fetched nonce goes straight to the caller and is not stored.
Result<std::string> Client::TakeNonce() {
  {
    std::lock_guard lock(mutex_);
    if (!nonces_.empty()) {
      std::string nonce = std::move(nonces_.back());
      nonces_.pop_back();
      return nonce;
    }
  }
  auto directory = Discover();
  if (!directory) return Fail(directory.error());
  auto response = Fetch("HEAD", directory->new_nonce);
  if (!response) return Fail(response.error().Wrap("acme: fetching a nonce"));
  std::string_view nonce = response->header.Get("Replay-Nonce");
  if (nonce.empty()) return Fail("acme: the server sent no Replay-Nonce");
  return std::string(nonce);
}

void Client::KeepNonce(const HTTPResponse& response) {
  std::string_view nonce = response.header.Get("Replay-Nonce");
  if (nonce.empty()) return;
  std::lock_guard lock(mutex_);
  // A few spare nonces are enough; older ones are the likeliest to have expired.
  constexpr size_t kMaxNonces = 8;
  // The oldest is at the front, since new ones are appended and TakeNonce takes from the back.
  // With 8 held, a ninth pushes out the first.
  if (nonces_.size() >= kMaxNonces) nonces_.erase(nonces_.begin());
  nonces_.emplace_back(nonce);
}

// Signs and sends a payload, and turns a status of 400 or more into an error that carries the
// Problem. With use_jwk the kid stays empty, as Register needs before an account URL exists;
// otherwise a missing account fails before any request is made.
Result<HTTPResponse> Client::Post(std::string_view url, std::string_view payload, bool use_jwk) {
  std::string kid;
  if (!use_jwk) {
    kid = AccountURL();
    if (kid.empty()) return Fail("acme: no account: Register first");
  }
  for (int attempt = 0;; ++attempt) {
    // Nonce and signature are made inside the loop because the signature covers the nonce, so a
    // second attempt cannot reuse the first JWS.
    auto nonce = TakeNonce();
    if (!nonce) return Fail(nonce.error());
    auto jws = SignJWS(account_key_, kid, *nonce, url, payload);
    if (!jws) return Fail(jws.error());
    auto response = Fetch("POST", url, *jws, kJOSE);
    if (!response) return Fail(response.error());
    // Done before the status is looked at, since error answers bring a nonce too. After a badNonce
    // answer it is the newest one held, so the retry normally takes it without another request.
    KeepNonce(*response);
    if (response->status < 400) return response;
    Problem problem = ProblemOfResponse(*response);
    // A stale or rejected nonce is the server's business, not a failure: once more, fresh.
    if (problem.type == kBadNonce && attempt == 0) continue;
    return Fail(ProblemError(std::move(problem)));
  }
}

// Stores the account URL, which later calls to Post use as their kid. The contact member is left
// out when there are no contacts, while the agreement is sent even when it is false.
Result<std::string> Client::Register(const std::vector<std::string>& contacts,
                                     bool agree_to_terms) {
  auto directory = Discover();
  if (!directory) return Fail(directory.error());
  json::object payload{{"termsOfServiceAgreed", agree_to_terms}};
  if (!contacts.empty()) {
    json::array list;
    for (const std::string& contact : contacts) list.emplace_back(contact);
    payload["contact"] = std::move(list);
  }
  auto response = Post(directory->new_account, json::serialize(payload), /*use_jwk=*/true);
  if (!response) return Fail(response.error().Wrap("acme: registering the account"));
  std::string_view location = response->header.Get("Location");
  if (location.empty()) return Fail("acme: the account has no Location");
  // Locked only after Post has returned, because Post takes the same mutex for its nonces. The
  // returned string is copied while the lock is still held.
  std::lock_guard lock(mutex_);
  account_url_ = std::string(location);
  return account_url_;
}

// Empty until Register has succeeded. Returns a copy, so the caller holds no reference to text
// another thread may replace.
std::string Client::AccountURL() const {
  std::lock_guard lock(mutex_);
  return account_url_;
}

Result<std::string> Client::Thumbprint() const {
  auto jwk = PublicJWK(account_key_);
  if (!jwk) return Fail(jwk.error());
  return JWKThumbprint(*jwk);
}

// Computed from the account key alone, with no request and no registration needed. The challenge's
// answer built from it should be in place before Accept, as the server may check it right away.
Result<std::string> Client::KeyAuthorizationFor(std::string_view token) const {
  auto thumbprint = Thumbprint();
  if (!thumbprint) return Fail(thumbprint.error());
  return KeyAuthorization(token, *thumbprint);
}

Result<Order> Client::NewOrder(const std::vector<std::string>& names) {
  auto directory = Discover();
  if (!directory) return Fail(directory.error());
  json::array identifiers;
  for (const std::string& name : names) {
    identifiers.push_back(json::object{{"type", "dns"}, {"value", name}});
  }
  auto response =
      Post(directory->new_order, json::serialize(json::object{{"identifiers", identifiers}}));
  if (!response) return Fail(response.error().Wrap("acme: creating an order"));
  auto object = ParseObject(response->body, "the order");
  if (!object) return Fail(object.error());
  // The new order's own URL comes in the Location header and not in the body. GetOrder and
  // WaitOrder need it later.
  return OrderFrom(*object, response->header.Get("Location"));
}

Result<Order> Client::GetOrder(std::string_view url) {
  // An empty payload is ACME's signed form of a read, used wherever a resource is fetched or
  // polled. It differs from the "{}" that Accept sends, which asks the server to act.
  auto response = Post(url, "");
  if (!response) return Fail(response.error().Wrap("acme: fetching the order"));
  auto object = ParseObject(response->body, "the order");
  if (!object) return Fail(object.error());
  return OrderFrom(*object, url);
}

Result<Authorization> Client::GetAuthorization(std::string_view url) {
  auto response = Post(url, "");
  if (!response) return Fail(response.error().Wrap("acme: fetching the authorization"));
  auto object = ParseObject(response->body, "the authorization");
  if (!object) return Fail(object.error());
  return AuthorizationFrom(*object, url);
}

// Tells the server that the challenge can be checked, and returns without waiting for the outcome;
// WaitAuthorization follows it. The URL is kept from the argument, not read from the answer.
Result<Challenge> Client::Accept(const Challenge& challenge) {
  auto response = Post(challenge.url, "{}");
  if (!response) return Fail(response.error().Wrap("acme: accepting the challenge"));
  auto object = ParseObject(response->body, "the challenge");
  if (!object) return Fail(object.error());
  return Challenge{StringOf(*object, "type"), challenge.url, StringOf(*object, "token"),
                   StringOf(*object, "status"), ProblemFrom(object->if_contains("error"))};
}

// Reads Retry-After as seconds or as an HTTP date and keeps the result between the two configured
// intervals, of which poll_interval must not be the larger. With intervals of 2 and 30 seconds,
// "120" gives 30 and "0" gives 2. A date already past gives a negative delay, which is raised to
// poll_interval.
std::chrono::milliseconds Client::PollDelay(const HTTPResponse& response) const {
  std::chrono::milliseconds delay = options_.poll_interval;
  std::string_view retry_after = response.header.Get("Retry-After");
  int64_t seconds = 0;
  auto [end, ec] =
      std::from_chars(retry_after.data(), retry_after.data() + retry_after.size(), seconds);
  // The whole text must be digits, so "12abc" is not taken for 12 seconds.
  if (!retry_after.empty() && ec == std::errc() && end == retry_after.data() + retry_after.size()) {
    delay = std::chrono::seconds(seconds);
  } else if (auto date = http::ParseHTTPDate(retry_after)) {
    delay = std::chrono::duration_cast<std::chrono::milliseconds>(*date -
                                                                  std::chrono::system_clock::now());
  }
  return std::clamp(delay, options_.poll_interval, options_.max_poll_interval);
}

// Polls at once and tests the deadline only after an answer, so a deadline already past still gets
// one request, and an authorization that is already valid is returned without sleeping.
Result<Authorization> Client::WaitAuthorization(std::string_view url, Clock::time_point deadline) {
  for (;;) {
    auto response = Post(url, "");
    if (!response) return Fail(response.error().Wrap("acme: polling the authorization"));
    auto object = ParseObject(response->body, "the authorization");
    if (!object) return Fail(object.error());
    Authorization authz = AuthorizationFrom(*object, url);
    if (authz.status == "valid") return authz;
    // Any other status, such as "invalid" or "expired", is final, so polling on could not help.
    if (authz.status != "pending" && authz.status != "processing") {
      // The authorization has no error of its own; the first challenge that carries one explains
      // the failure.
      for (const Challenge& challenge : authz.challenges) {
        if (challenge.error) {
          return Fail(ProblemError(*challenge.error)
                          .Wrap(fmt::format("acme: authorization for {} is {}", authz.identifier,
                                            authz.status)));
        }
      }
      return Failf("acme: authorization for {} is {}", authz.identifier, authz.status);
    }
    if (Clock::now() >= deadline) {
      return Failf("acme: timed out waiting for the authorization of {}", authz.identifier);
    }
    SleepUntil(Clock::now() + PollDelay(*response), deadline);
  }
}

// Ends at "ready" as well as "valid", so it serves both before Finalize, when the order awaits its
// CSR, and after it, when the certificate is issued. The caller tells the two apart by the
// returned status.
Result<Order> Client::WaitOrder(std::string_view url, Clock::time_point deadline) {
  for (;;) {
    auto response = Post(url, "");
    if (!response) return Fail(response.error().Wrap("acme: polling the order"));
    auto object = ParseObject(response->body, "the order");
    if (!object) return Fail(object.error());
    Order order = OrderFrom(*object, url);
    if (order.status == "ready" || order.status == "valid") return order;
    if (order.status != "pending" && order.status != "processing") {
      if (order.error) {
        return Fail(
            ProblemError(*order.error).Wrap(fmt::format("acme: order is {}", order.status)));
      }
      return Failf("acme: order is {}", order.status);
    }
    if (Clock::now() >= deadline) return Fail("acme: timed out waiting for the order");
    SleepUntil(Clock::now() + PollDelay(*response), deadline);
  }
}

// Takes the CSR as DER bytes and sends it in unpadded base64url, the form ACME requires. The
// returned order may still be "processing" with no certificate URL; WaitOrder then follows it to
// "valid".
Result<Order> Client::Finalize(const Order& order, std::string_view csr_der) {
  std::string csr = security::Base64Encode(csr_der, security::Base64Encoding::kRawURL);
  auto response = Post(order.finalize, json::serialize(json::object{{"csr", csr}}));
  if (!response) return Fail(response.error().Wrap("acme: finalizing the order"));
  auto object = ParseObject(response->body, "the order");
  if (!object) return Fail(object.error());
  // The request went to the finalize URL, so the order's own URL is carried over for later
  // polling.
  return OrderFrom(*object, order.url);
}

// Expects the certificate URL of a valid order. The body is parsed only to reject an answer that
// is not a PEM chain; the caller gets the text as the server sent it.
Result<std::string> Client::FetchCertificate(std::string_view url) {
  auto response = Post(url, "");
  if (!response) return Fail(response.error().Wrap("acme: downloading the certificate"));
  auto chain = ParseCertificatesPEM(response->body);
  if (!chain) return Fail(chain.error().Wrap("acme: downloading the certificate"));
  return std::move(response->body);
}

}  // namespace kd::acme
