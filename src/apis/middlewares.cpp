/*
 * Builds the handlers that wrap each API request, and the access checks routes add. A handler does
 * its work around e.Next(), and returning without calling it ends the chain there. They share
 * state through the event: e.auth, filled by LoadAuthToken and read by the access checks and the
 * log, and store keys such as the start time. Order matters: the logger runs outside PanicRecover,
 * so an exception reaches it as a failed result and is logged.
 */
#include "apis/middlewares.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_tokens.h"
#include "core/settings/settings.h"
#include "tools/http/request.h"
#include "tools/logger/logger.h"
#include "tools/router/api_error.h"
#include "tools/strings/strings.h"

namespace kd::apis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLoggedURL = 3000;
constexpr size_t kMaxLoggedMethod = 50;
constexpr size_t kMaxLoggedHeader = 2000;
constexpr size_t kMaxPanicStack = 2048;

// Query parameters whose values are secrets (tokens, authorization codes) and never logged.
constexpr std::string_view kSecretQueryParams[] = {"token", "code"};

// The dots come on top of max: a 3005-byte URL cut at 3000 is 3003 bytes long.
std::string Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...";
}

// The path with its percent-escapes decoded segment by segment; the path as it is when one does
// not decode.
std::string DecodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  while (true) {
    // Without a further slash find gives npos, and min turns that into the end of the path.
    // Splitting before decoding keeps an escaped slash from being taken for a separator.
    const size_t end = std::min(path.find('/', start), path.size());
    auto segment = http::UnescapePathSegment(path.substr(start, end - start));
    if (!segment) return std::string(path);
    out += *segment;
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

void WriteRequestLog(core::RequestEvent& e, const Result<>& result) {
  const auto settings = e.app.Settings();
  // A retention of 0 days turns the request log off.
  if (!settings || settings->Logs.MaxDays == 0) return;
  // The skip flag counts for successes only; failed requests are logged even on routes that set
  // it.
  if (result && e.Get(kSkipSuccessActivityLogKey).has_value()) return;

  const http::Request& r = *e.Request;
  std::vector<logger::Attr> attrs;
  attrs.reserve(14);
  attrs.emplace_back("type", "request");
  if (auto start = e.Get(kExecStartKey); start.has_value()) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a foreign
    // value under the key only drops the attribute.
    if (const auto* at = std::any_cast<Clock::time_point>(&start)) {
      attrs.emplace_back("execTime",
                         std::chrono::duration<double, std::milli>(Clock::now() - *at).count());
    }
  }
  if (auto meta = e.Get(kLogMetaKey); meta.has_value()) {
    if (const auto* text = std::any_cast<std::string>(&meta)) attrs.emplace_back("meta", *text);
  }
  int status = e.Status();
  if (!result) {
    const router::ApiError api = router::ToApiError(result.error());
    // An ApiError brings its own status, which replaces that of the response; for another error
    // the log keeps e.Status() and records the message alone.
    if (result.error().As<router::ApiError>()) {
      attrs.emplace_back("error", api.Message);
      attrs.emplace_back("details", api.Raw ? api.Raw->Message() : std::string());
      status = api.Status;
    } else {
      attrs.emplace_back("error", result.error().Message());
    }
  }
  const std::string url = Cut(MaskedURL(r.target), kMaxLoggedURL);
  const std::string method = Cut(strings::ToUpperASCII(r.method), kMaxLoggedMethod);
  attrs.emplace_back("url", url);
  attrs.emplace_back("method", method);
  attrs.emplace_back("status", status);
  attrs.emplace_back("referer", Cut(r.header.Get("Referer"), kMaxLoggedHeader));
  attrs.emplace_back("userAgent", Cut(r.header.Get("User-Agent"), kMaxLoggedHeader));
  const auto& auth = e.auth;
  attrs.emplace_back("auth", auth && auth->Collection() ? auth->Collection()->Name : "");
  if (settings->Logs.LogAuthId && auth) attrs.emplace_back("authId", auth->Id);
  if (settings->Logs.LogIP) {
    attrs.emplace_back("userIP", e.RealIP());
    attrs.emplace_back("remoteIP", e.RemoteIP());
  }

  // The message shows the path decoded; the query stays as sent (masked).
  const size_t query = url.find('?');
  // Built from the masked and cut URL, so masked values stay out of the message too:
  // "/a%20b?token=abc" is logged as "GET /a b?token=***". With no "?", substr up to npos takes the
  // whole URL.
  std::string message = method + " " + DecodedPath(std::string_view(url).substr(0, query));
  if (query != std::string::npos) message += url.substr(query);
  e.app.Logger().Log(result ? logger::kInfo : logger::kError, message, attrs);
}

bool InList(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

kd::Error MissingAuthError() {
  return router::NewUnauthorizedError("The request requires valid record authorization token.");
}

}  // namespace

const Error& ErrRequestEntityTooLarge() {
  // Built on first use and shared afterwards; C++ makes this initialisation thread-safe.
  static const Error error = router::NewApiError(413, "Request entity too large");
  return error;
}

std::string MaskedURL(std::string_view target) {
  const size_t query_start = target.find('?');
  if (query_start == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, query_start + 1));
  std::string_view query = target.substr(query_start + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    // At the last pair amp is npos, so substr takes the rest of the query.
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Names compare without regard to case, and a pair without "=" has no value to hide:
    // "/f?a=1&TOKEN=x&code" becomes "/f?a=1&TOKEN=***&code".
    const bool secret =
        eq != std::string_view::npos &&
        std::any_of(std::begin(kSecretQueryParams), std::end(kSecretQueryParams),
                    [&](std::string_view name) { return strings::EqualFoldASCII(key, name); });
    if (secret) {
      out.append(key).append("=***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Middleware ActivityLogger() {
  return {[](core::RequestEvent& e) -> Result<> {
            // Stored before the chain runs, so the logged time covers the later middlewares and
            // the handler. WriteRequestLog reads it back as the same Clock type.
            e.Set(kExecStartKey, Clock::now());
            Result<> result = e.Next();
            WriteRequestLog(e, result);
            return result;
          },
          kActivityLoggerMiddlewareId, kActivityLoggerMiddlewarePriority};
}

Middleware PanicRecover() {
  return {[](core::RequestEvent& e) -> Result<> {
            std::string what;
            try {
              // Covers what runs after this handler; exceptions from middlewares of lower priority
              // values pass it by.
              return e.Next();
            } catch (const std::exception& ex) {
              what = ex.what();
            } catch (...) {
              what = "unknown exception";
            }
            // No stack of other tasks is at hand in C++; the exception says what failed.
            std::string text = Cut(fmt::format("[PANIC RECOVER] {}", what), kMaxPanicStack);
            return Fail(e.InternalServerError({}, Error(text)));
          },
          kPanicRecoverMiddlewareId, kPanicRecoverMiddlewarePriority};
}

// "Bearer abc" and "abc" both give "abc"; a missing header gives an empty view. The view points
// into the request's headers and must not outlive them.
std::string_view RequestAuthToken(const http::Request& r) {
  std::string_view token = r.header.Get("Authorization");
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  return token;
}

Middleware LoadAuthToken() {
  return {
      [](core::RequestEvent& e) -> Result<> {
        // A record set earlier in the chain is kept and the header is not looked at.
        if (e.auth) return e.Next();
        const std::string_view token = RequestAuthToken(*e.Request);
        if (!token.empty()) {
          auto record = e.app.FindAuthRecordByToken(token, {core::kTokenTypeAuth});
          if (record) {
            e.auth = std::move(*record);
          } else {
            // A bad or expired token does not refuse the request: it goes on without e.auth, and
            // the Require... checks turn it away where a route needs a record.
            e.app.Logger().Debug("loadAuthToken failure", {{"error", record.error().Message()}});
          }
        }
        return e.Next();
      },
      kLoadAuthTokenMiddlewareId, kLoadAuthTokenMiddlewarePriority};
}

Middleware SecurityHeaders() {
  return {[](core::RequestEvent& e) -> Result<> {
            // Set before the chain, because headers changed after the first write would come too
            // late. A later handler can still replace them.
            http::Headers& h = e.Response->Header();
            h.Set("X-XSS-Protection", "1; mode=block");
            h.Set("X-Content-Type-Options", "nosniff");
            h.Set("X-Frame-Options", "SAMEORIGIN");
            return e.Next();
          },
          kSecurityHeadersMiddlewareId, kSecurityHeadersMiddlewarePriority};
}

namespace {

// Fails reading once more than limit bytes came through; Reread starts the count again with the
// data.
class LimitedBody final : public http::Body {
 public:
  LimitedBody(std::unique_ptr<http::Body> body, int64_t limit)
      : body_(std::move(body)), limit_(limit) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // Once over the limit, further reads keep failing until Reread.
    if (read_ > limit_) return Fail(ErrRequestEntityTooLarge());
    // Ask for one byte beyond the limit at most, to tell "exactly the limit" from "more".
    const int64_t room = limit_ - read_ + 1;
    // With a limit of 10 and 10 bytes read, room is 1: a body that ends there yields 0 and passes,
    // while one more byte makes read_ 11 and the read fails.
    auto n = body_->Read(buffer, std::min<size_t>(size, static_cast<size_t>(room)));
    if (!n) return n;
    read_ += static_cast<int64_t>(*n);
    if (read_ > limit_) return Fail(ErrRequestEntityTooLarge());
    return n;
  }
  void Reread() override {
    body_->Reread();
    // Without this, a second pass over a 6-byte body under a limit of 10 would count to 12 and
    // fail.
    read_ = 0;
  }
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<http::Body> body_;
  const int64_t limit_;
  int64_t read_ = 0;
};

}  // namespace

Result<> LimitRequestBody(http::Request& r, int64_t limit) {
  // A declared length over the limit is refused before a byte is read. The wrapper below covers
  // bodies whose length is not declared.
  if (r.content_length > limit) return Fail(ErrRequestEntityTooLarge());
  // Wraps whatever body is there, so limits applied in turn stack up and the smallest one takes
  // effect.
  if (r.body) r.body = std::make_unique<LimitedBody>(std::move(r.body), limit);
  return {};
}

Middleware DynamicBodyLimit(std::function<Result<int64_t>(core::RequestEvent&)> limit_of) {
  return {[limit_of = std::move(limit_of)](core::RequestEvent& e) -> Result<> {
            auto limit_bytes = limit_of(e);
            if (!limit_bytes) return Fail(limit_bytes.error());
            const int64_t limit = *limit_bytes;
            // The body stays unwrapped, so no count is kept at all.
            if (limit <= 0) return e.Next();
            if (auto r = LimitRequestBody(*e.Request, limit); !r) return r;
            return e.Next();
          },
          kBodyLimitMiddlewareId, kBodyLimitMiddlewarePriority};
}

// Goes through DynamicBodyLimit and so has the same id, which lets a fixed and a per-request limit
// replace each other on a route.
Middleware BodyLimit(int64_t limit_bytes) {
  return DynamicBodyLimit(
      [limit_bytes](core::RequestEvent&) -> Result<int64_t> { return limit_bytes; });
}

Middleware WWWRedirect(std::vector<std::string> www_hosts) {
  return {[hosts = std::move(www_hosts)](core::RequestEvent& e) -> Result<> {
            const std::string_view host = e.Request->Host();
            if (host.starts_with("www.") && InList(hosts, host)) {
              const std::string target = std::string(e.IsTLS() ? "https://" : "http://") +
                                         std::string(host.substr(4)) + e.Request->target;
              return e.Redirect(307, target);
            }
            return e.Next();
          },
          kWWWRedirectMiddlewareId, kWWWRedirectMiddlewarePriority};
}

namespace {

// Shared by RequireAuth and RequireSuperuserAuth, which pass different ids so that one does not
// replace the other on a route.
Middleware RequireAuthWithId(std::vector<std::string> names, const char* id) {
  return {[names = std::move(names)](core::RequestEvent& e) -> Result<> {
            if (!e.auth) return Fail(MissingAuthError());
            // An empty list accepts a record of any collection. With names given, a record whose
            // collection is unknown is refused as well.
            if (!names.empty() &&
                (!e.auth->Collection() || !InList(names, e.auth->Collection()->Name))) {
              return Fail(router::NewForbiddenError(
                  "The authorized record is not allowed to perform this action."));
            }
            return e.Next();
          },
          id, 0};
}

}  // namespace

Middleware RequireAuth(std::vector<std::string> collection_names) {
  return RequireAuthWithId(std::move(collection_names), kRequireAuthMiddlewareId);
}

Middleware RequireSuperuserAuth() {
  return RequireAuthWithId({core::kSuperusersCollectionName}, kRequireSuperuserAuthMiddlewareId);
}

Middleware RequireSameCollectionContextAuth(std::string collection_path_param) {
  if (collection_path_param.empty()) collection_path_param = "collection";
  return {
      [param = std::move(collection_path_param)](core::RequestEvent& e) -> Result<> {
        if (!e.auth) return Fail(MissingAuthError());
        const std::string_view name_or_id = e.Request->PathValue(param);
        auto collection = e.app.FindCachedCollectionByNameOrId(name_or_id);
        // Compares ids, since the path may hold a name or an id. An unknown collection gets the
        // same 403 as a foreign one, with the text from the path in the message.
        if (!collection || !e.auth->Collection() || (*collection)->Id != e.auth->Collection()->Id) {
          return Fail(router::NewForbiddenError(
              fmt::format("The request requires auth record from {} collection.",
                          collection ? (*collection)->Name : std::string(name_or_id))));
        }
        return e.Next();
      },
      kRequireSameCollectionContextAuthMiddlewareId, 0};
}

Middleware SkipSuccessActivityLog() {
  return {[](core::RequestEvent& e) -> Result<> {
            // WriteRequestLog tests only that the key is present, after the chain has returned, so
            // setting it here, deep in the chain, is early enough.
            e.Set(kSkipSuccessActivityLogKey, true);
            return e.Next();
          },
          kSkipSuccessActivityLogMiddlewareId, 0};
}

}  // namespace kd::apis
