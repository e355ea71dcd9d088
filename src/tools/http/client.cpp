#include "tools/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "tools/strings/strings.h"

namespace kd::http {
namespace {

// One connection cache, name cache and TLS session cache for every request of the process, so
// that a service called again is not connected to (and shaken hands with) again.
class SharedCaches {
 public:
  static CURLSH* Get() {
    static SharedCaches caches;
    return caches.share_;
  }

 private:
  SharedCaches() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Kept to the end of the process: requests may still run while statics are destroyed.
  ~SharedCaches() = default;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    return std::min<size_t>(static_cast<size_t>(data), kLocks - 1);
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// The whole-request timeout for curl in milliseconds, 0 (none) without a deadline. Rounded up
// and never 0 with a deadline, so that curl gives up no earlier than the context does.
long TimeoutMillis(const Context& ctx) {
  if (!ctx.Deadline()) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() - Context::Clock::now());
  return static_cast<long>(std::max<int64_t>(left.count() + 1, 1));
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

constexpr long kConnectTimeoutMillis = 30'000;

// How many unread body bytes a stream holds before it pauses the transfer.
constexpr size_t kStreamBufferBytes = 64 << 10;

// One request on one curl handle: the options, the answer's status, headers and body as they
// arrive, and the failure text. Send performs it at once; a stream drives it through a multi
// handle as its reader asks for bytes.
class Transfer {
 public:
  Transfer(ContextPtr ctx, const OutgoingRequest& request, bool streaming)
      : ctx_(std::move(ctx)), request_(request), streaming_(streaming) {}
  ~Transfer() {
    if (handle_) curl_easy_cleanup(handle_);
    if (header_list_) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<> Configure() {
    const std::string& url = request_.url;
    if (!strings::HasPrefixFoldASCII(url, "http://") &&
        !strings::HasPrefixFoldASCII(url, "https://")) {
      return Failf("{} {}: only http and https urls are allowed", request_.method, url);
    }
    if (auto alive = ctx_->Err(); !alive) return Fail(alive.error());
    handle_ = curl_easy_init();
    if (!handle_) return Fail("curl_easy_init failed");
    CURL* h = handle_;
    if (request_.allow_address) {
      // The fence is asked when a socket opens: a kept connection would go around it.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_SHARE, SharedCaches::Get());
    }

    AddHeader("Expect:");  // no "100 Continue" round trip before a body
    bool has_content_type = false;
    for (const auto& [name, value] : request_.headers) {
      has_content_type = has_content_type || strings::EqualFoldASCII(name, "Content-Type");
      // Values come from other services (tokens): a line break must not start another header.
      const std::string clean = SanitizeHeaderValue(value);
      // curl reads "Name:" as "remove the header"; "Name;" sends it empty.
      AddHeader(clean.empty() ? SanitizeHeaderValue(name) + ";"
                              : SanitizeHeaderValue(name) + ": " + clean);
    }

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    const std::string& method = request_.method;
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE" && request_.body.empty()) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      // A custom method would also be kept on redirects, so POST is set the ordinary way.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // curl would call the body a form.
      if (!has_content_type) AddHeader("Content-Type:");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_);
    // The path goes out exactly as the caller wrote it (and, for signed requests, signed it).
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!streaming_) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request_.max_redirects));
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(request_.max_body_bytes));
    }
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, for threads
    // Some services refuse requests without one.
    curl_easy_setopt(h, CURLOPT_USERAGENT, "keldra");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMillis(*ctx_));
    // Without a deadline, a peer that never answers the connection still ends the request.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMillis);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_);
    return {};
  }

  CURL* handle() const { return handle_; }
  int status() const { return status_; }
  bool headers_done() const { return headers_done_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::string& body() { return body_; }
  size_t& body_position() { return body_position_; }
  bool paused() const { return paused_; }
  void set_paused(bool paused) { paused_ = paused; }

  // The error of a transfer that ended with the code.
  Error Failure(CURLcode code) const {
    const std::string& url = request_.url;
    const std::string& method = request_.method;
    if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
      return Error(fmt::format("{} {}: the answer is larger than {} bytes", method, url,
                               request_.max_body_bytes));
    }
    // The timeout is the context's deadline, so a timed-out transfer is an expired context.
    if (code == CURLE_OPERATION_TIMEDOUT && ctx_->Deadline()) {
      return ErrDeadlineExceeded().Wrap(fmt::format("{} {}", method, url));
    }
    if (auto alive = ctx_->Err(); !alive) {
      return alive.error().Wrap(fmt::format("{} {}", method, url));
    }
    if (!refused_.empty() && code == CURLE_COULDNT_CONNECT) {
      return Error(fmt::format("{} {}: connecting to {} is not allowed", method, url, refused_));
    }
    return Error(fmt::format("{} {}: {}", method, url,
                             error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code)));
  }

 private:
  void AddHeader(const std::string& line) {
    if (curl_slist* appended = curl_slist_append(header_list_, line.c_str())) {
      header_list_ = appended;
    }
  }

  // Each header line of each answer (a redirect or a "100 Continue" starts a new one).
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.headers_.Clear();
      t.headers_done_ = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t.handle_, CURLINFO_RESPONSE_CODE, &code);
      t.status_ = static_cast<int>(code);
      t.headers_done_ = code >= 200;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.headers_.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.streaming_) {
      // curl hands the same bytes again once the reader has made room and resumes it.
      if (t.body_.size() - t.body_position_ >= kStreamBufferBytes) {
        t.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
    } else if (t.body_.size() + n > t.request_.max_body_bytes) {
      t.too_large_ = true;
      return 0;  // ends the transfer
    }
    t.body_.append(data, n);
    return n;
  }

  // Opens the connection's socket once the address is allowed (curl has resolved the name by
  // then, so a name that points at a refused address is refused too).
  static curl_socket_t OpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    } else {
      return CURL_SOCKET_BAD;
    }
    const auto& allow = t.request_.allow_address;
    if (allow && !allow(text)) {
      t.refused_ = text;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx_->Done() ? 1 : 0;
  }

  ContextPtr ctx_;
  const OutgoingRequest& request_;
  const bool streaming_;
  CURL* handle_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};
  int status_ = 0;
  bool headers_done_ = false;
  Headers headers_;
  std::string body_;
  size_t body_position_ = 0;  // streams: how much of body_ the reader has taken
  bool paused_ = false;
  bool too_large_ = false;
  std::string refused_;  // the last address a connection was refused to
};

class CurlStream final : public IncomingStream {
 public:
  CurlStream(ContextPtr ctx, OutgoingRequest request)
      : ctx_(std::move(ctx)), request_(std::move(request)), transfer_(ctx_, request_, true) {}
  ~CurlStream() override {
    if (multi_) {
      if (transfer_.handle()) curl_multi_remove_handle(multi_, transfer_.handle());
      curl_multi_cleanup(multi_);
    }
  }

  Result<> Start() {
    if (auto configured = transfer_.Configure(); !configured) return configured;
    multi_ = curl_multi_init();
    if (!multi_) return Fail("curl_multi_init failed");
    curl_multi_add_handle(multi_, transfer_.handle());
    while (!transfer_.headers_done() && !finished_) {
      if (auto stepped = Step(); !stepped) return stepped;
    }
    if (finished_ && result_ != CURLE_OK) return Fail(transfer_.Failure(result_));
    return {};
  }

  int status() const override { return transfer_.status(); }
  const Headers& headers() const override { return transfer_.headers(); }

  Result<size_t> Read(char* buffer, size_t size) override {
    std::string& body = transfer_.body();
    size_t& position = transfer_.body_position();
    while (position == body.size()) {
      body.clear();
      position = 0;
      if (finished_) {
        if (result_ != CURLE_OK) return Fail(transfer_.Failure(result_));
        return size_t{0};
      }
      if (transfer_.paused()) {
        transfer_.set_paused(false);
        curl_easy_pause(transfer_.handle(), CURLPAUSE_CONT);
        continue;
      }
      if (auto stepped = Step(); !stepped) return Fail(stepped.error());
    }
    const size_t n = std::min(size, body.size() - position);
    std::memcpy(buffer, body.data() + position, n);
    position += n;
    return n;
  }

 private:
  // Moves the transfer on, waiting a little for the socket when there is nothing to do.
  Result<> Step() {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK)
      return Failf("{} {}: {}", request_.method, request_.url, curl_multi_strerror(performed));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (finished_ || transfer_.body().size() > transfer_.body_position()) return {};
    if (auto alive = ctx_->Err(); !alive) {
      return Fail(alive.error().Wrap(fmt::format("{} {}", request_.method, request_.url)));
    }
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    return {};
  }

  ContextPtr ctx_;
  OutgoingRequest request_;  // the transfer refers to it
  Transfer transfer_;
  CURLM* multi_ = nullptr;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Result<IncomingAnswer> Send(const ContextPtr& ctx_in, const OutgoingRequest& request) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  Transfer transfer(ctx, request, false);
  if (auto configured = transfer.Configure(); !configured) return Fail(configured.error());
  const CURLcode code = curl_easy_perform(transfer.handle());
  if (code != CURLE_OK) return Fail(transfer.Failure(code));
  long status = 0;
  curl_easy_getinfo(transfer.handle(), CURLINFO_RESPONSE_CODE, &status);
  return IncomingAnswer{static_cast<int>(status), std::move(transfer.headers()),
                        std::move(transfer.body())};
}

Result<std::unique_ptr<IncomingStream>> Open(const ContextPtr& ctx_in,
                                             const OutgoingRequest& request) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  auto stream = std::make_unique<CurlStream>(ctx, request);
  if (auto started = stream->Start(); !started) return Fail(started.error());
  return std::unique_ptr<IncomingStream>(std::move(stream));
}

Result<std::string> IncomingStream::ReadAll(size_t max_bytes) {
  std::string out;
  char buffer[16 << 10];
  while (true) {
    auto n = Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return Failf("the answer is larger than {} bytes", max_bytes);
    out.append(buffer, *n);
  }
}

}  // namespace kd::http
