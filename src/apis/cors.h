// CORS: the cross-origin headers of every answer and the answers to preflight requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/middlewares.h"

namespace kd::apis {

struct CORSConfig {
  // Exact origins, "*", subdomain patterns ("https://*.example.com") and wildcard patterns
  // ("*" any text, "?" one character).
  std::vector<std::string> AllowOrigins{"*"};
  // When set, decides alone whether an origin is allowed.
  std::function<Result<bool>(core::RequestEvent& e, std::string_view origin)> AllowOriginFunc;
  // Empty: GET, HEAD, PUT, PATCH, POST, DELETE.
  std::vector<std::string> AllowMethods;
  // Empty: a preflight's requested headers are allowed as asked.
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  // With credentials, "*" answers with the request's own origin (any site may then read
  // credentialed answers: only for development).
  bool UnsafeWildcardOriginWithAllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int MaxAge = 0;  // seconds; 0: not sent
};

Middleware CORS(CORSConfig config);

// Whether the origin is a subdomain of the pattern ("https://*.example.com"): the same scheme,
// the host compared label by label from the end, "*" matching the rest.
bool MatchSubdomain(std::string_view origin, std::string_view pattern);

}  // namespace kd::apis
