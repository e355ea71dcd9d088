#include "tools/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "tools/http/headers.h"
#include "tools/strings/strings.h"

namespace kd::http {
namespace {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ContextPtr ctx;
  const OutgoingRequest* request = nullptr;
  std::string body;
  bool too_large = false;
  std::string refused;  // the last address a connection was refused to
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer.body.size() + n > transfer.request->max_body_bytes) {
    transfer.too_large = true;
    return 0;  // ends the transfer
  }
  transfer.body.append(data, n);
  return n;
}

// Opens the connection's socket once the address is allowed (curl has resolved the name by then,
// so a name that points at a refused address is refused too).
curl_socket_t OpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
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
  const auto& allow = transfer.request->allow_address;
  if (allow && !allow(text)) {
    transfer.refused = text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  return transfer.ctx->Done() ? 1 : 0;
}

// The whole-request timeout for curl in milliseconds, 0 (none) without a deadline. Rounded up
// and never 0 with a deadline, so that curl gives up no earlier than the context does.
long TimeoutMillis(const Context& ctx) {
  if (!ctx.Deadline()) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() - Context::Clock::now());
  return static_cast<long>(std::max<int64_t>(left.count() + 1, 1));
}

}  // namespace

Result<IncomingAnswer> Send(const ContextPtr& ctx_in, const OutgoingRequest& request) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  const std::string& url = request.url;
  if (!strings::HasPrefixFoldASCII(url, "http://") &&
      !strings::HasPrefixFoldASCII(url, "https://")) {
    return Failf("{} {}: only http and https urls are allowed", request.method, url);
  }
  if (auto alive = ctx->Err(); !alive) return Fail(alive.error());

  InitCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init failed");
  Transfer transfer{ctx, &request, {}, false, {}};

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return;
    (void)headers.release();
    headers.reset(appended);
  };
  add_header("Expect:");  // no "100 Continue" round trip before a body
  for (const auto& [name, value] : request.headers) {
    // Values come from other services (tokens): a line break must not start another header.
    const std::string clean = SanitizeHeaderValue(value);
    // curl reads "Name:" as "remove the header"; "Name;" sends it empty.
    add_header(clean.empty() ? SanitizeHeaderValue(name) + ";"
                             : SanitizeHeaderValue(name) + ": " + clean);
  }

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A custom method would also be kept on redirects, so POST is set the ordinary way.
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, for threads
  // Some services refuse requests without one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, "keldra");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMillis(*ctx));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return Failf("{} {}: the answer is larger than {} bytes", request.method, url,
                   request.max_body_bytes);
    }
    // The timeout is the context's deadline, so a timed-out transfer is an expired context.
    if (code == CURLE_OPERATION_TIMEDOUT && ctx->Deadline()) {
      return Fail(ErrDeadlineExceeded().Wrap(fmt::format("{} {}", request.method, url)));
    }
    if (auto alive = ctx->Err(); !alive) {
      return Fail(alive.error().Wrap(fmt::format("{} {}", request.method, url)));
    }
    if (!transfer.refused.empty() && code == CURLE_COULDNT_CONNECT) {
      return Failf("{} {}: connecting to {} is not allowed", request.method, url,
                   transfer.refused);
    }
    return Failf("{} {}: {}", request.method, url,
                 error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return IncomingAnswer{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace kd::http
