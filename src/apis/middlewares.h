// The middlewares of the API: the default chain every request passes (request log, crash
// recovery, auth token, security headers, body limit; CORS, rate limits and gzip have files of
// their own) and the access checks that routes bind.
//
// Each is a hook handler with a fixed id and priority: lower priorities run earlier, and a route
// that binds a middleware with the id of one of its groups' replaces it for that route.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/events.h"
#include "tools/hook/hook.h"

namespace kd::apis {

using Middleware = hook::Handler<core::RequestEvent>;

inline constexpr char kWWWRedirectMiddlewareId[] = "kdWWWRedirect";
inline constexpr int kWWWRedirectMiddlewarePriority = -99999;
inline constexpr char kCorsMiddlewareId[] = "kdCors";
inline constexpr int kCorsMiddlewarePriority = -1041;
inline constexpr char kActivityLoggerMiddlewareId[] = "kdActivityLogger";
inline constexpr int kActivityLoggerMiddlewarePriority = -1040;
inline constexpr char kPanicRecoverMiddlewareId[] = "kdPanicRecover";
inline constexpr int kPanicRecoverMiddlewarePriority = -1030;
inline constexpr char kLoadAuthTokenMiddlewareId[] = "kdLoadAuthToken";
inline constexpr int kLoadAuthTokenMiddlewarePriority = -1020;
inline constexpr char kSecurityHeadersMiddlewareId[] = "kdSecurityHeaders";
inline constexpr int kSecurityHeadersMiddlewarePriority = -1010;
inline constexpr char kRateLimitMiddlewareId[] = "kdRateLimit";
inline constexpr int kRateLimitMiddlewarePriority = -1000;
inline constexpr char kBodyLimitMiddlewareId[] = "kdBodyLimit";
inline constexpr int kBodyLimitMiddlewarePriority = -990;
inline constexpr char kRequireAuthMiddlewareId[] = "kdRequireAuth";
inline constexpr char kRequireSuperuserAuthMiddlewareId[] = "kdRequireSuperuserAuth";
inline constexpr char kRequireSameCollectionContextAuthMiddlewareId[] =
    "kdRequireSameCollectionContextAuth";
inline constexpr char kSkipSuccessActivityLogMiddlewareId[] = "kdSkipSuccessActivityLog";
inline constexpr char kGzipMiddlewareId[] = "kdGzip";

// The body limit of every route that sets no other.
inline constexpr int64_t kDefaultMaxBodySize = 32 << 20;

// Request store keys.
inline constexpr char kSkipSuccessActivityLogKey[] = "__skipSuccessActivityLogger";
inline constexpr char kExecStartKey[] = "__execStart";
inline constexpr char kLogMetaKey[] = "kdLogMeta";

// 413 "Request entity too large.": a body over the limit.
const Error& ErrRequestEntityTooLarge();

// The token of the request's "Authorization" header, with or without "Bearer ".
std::string_view RequestAuthToken(const http::Request& r);

// Times the request and writes its entry into the request log (after the chain).
Middleware ActivityLogger();
// A crash (an exception) inside the rest of the chain becomes the 500 error.
Middleware PanicRecover();
// Authenticates the request from its "Authorization" header (with or without "Bearer ").
Middleware LoadAuthToken();
Middleware SecurityHeaders();
// Refuses a declared length over the limit and makes reading past it fail, both with
// ErrRequestEntityTooLarge (for handlers that apply a limit of their own).
Result<> LimitRequestBody(http::Request& r, int64_t limit);
// A limit of 0 or less lets any body through.
Middleware BodyLimit(int64_t limit_bytes);
// The same with the limit worked out for each request (an error fails the request).
Middleware DynamicBodyLimit(std::function<Result<int64_t>(core::RequestEvent&)> limit_of);
// Redirects requests for the "www." hosts among www_hosts to the bare host (307).
Middleware WWWRedirect(std::vector<std::string> www_hosts);

// 401 without an auth record; 403 when collection names are given and the record's collection
// is none of them.
Middleware RequireAuth(std::vector<std::string> collection_names = {});
Middleware RequireSuperuserAuth();
// The auth record must belong to the collection named (by name or id) in the path parameter
// ("collection" when empty).
Middleware RequireSameCollectionContextAuth(std::string collection_path_param = {});
// Successful requests of the route are left out of the request log.
Middleware SkipSuccessActivityLog();

// The request URL with the values of secret query parameters ("token", "code") masked: what the
// request log stores and prints.
std::string MaskedURL(std::string_view target);

}  // namespace kd::apis
