/*
 * Builds the middleware that decides which origins may read answers across sites and writes the
 * matching headers. CORS does the costly work once, compiling wildcard origins and joining lists
 * into a shared state that requests only read. For each request it picks an allowed origin, from
 * the callback if one is set, else from the list and then the compiled patterns. With none
 * allowed, no access headers are sent. Preflights end here, while other requests go on to the next
 * handler.
 */
#include "apis/cors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <memory>

#include "tools/logger/logger.h"

namespace kd::apis {
namespace {

// Measured on the text after "://", so a port counts too. With "https" the other limit follows: 5
// + 3 + 253 = 261.
constexpr size_t kMaxHostLength = 253;
// The longest origin worth trying the wildcard patterns on: a scheme, "://" and a host.
constexpr size_t kMaxPatternOriginLength = 261;

std::vector<std::string_view> SplitLabels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    // Without a further dot, dot is npos and substr cuts the huge count to the end of host. An
    // empty host gives one empty label.
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

// "*" matches any text and "?" one character; everything else literally, the whole origin.
std::unique_ptr<RE2> CompileWildcard(std::string_view origin) {
  std::string pattern = "^";
  for (char c : origin) {
    if (c == '*') {
      pattern += ".*";
    } else if (c == '?') {
      pattern += '.';
    } else {
      pattern += RE2::QuoteMeta(std::string_view(&c, 1));
    }
  }
  pattern += '$';
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

bool MatchSubdomain(std::string_view origin, std::string_view pattern) {
  const size_t origin_sep = origin.find("://");
  const size_t pattern_sep = pattern.find("://");
  if (origin_sep == std::string_view::npos || pattern_sep == std::string_view::npos) return false;
  if (origin.substr(0, origin.find(':')) != pattern.substr(0, pattern.find(':'))) return false;
  const std::string_view origin_host = origin.substr(origin_sep + 3);
  if (origin_host.size() > kMaxHostLength) return false;
  const auto origin_labels = SplitLabels(origin_host);
  const auto pattern_labels = SplitLabels(pattern.substr(pattern_sep + 3));
  for (size_t i = 0; i < pattern_labels.size(); ++i) {
    const std::string_view p = pattern_labels[pattern_labels.size() - 1 - i];
    if (p == "*") return true;
    if (i >= origin_labels.size() || p != origin_labels[origin_labels.size() - 1 - i]) {
      return false;
    }
  }
  // Reached only without a "*". The origin may still have labels left over, as "a.example.com"
  // against "example.com", which is no match.
  return origin_labels.size() == pattern_labels.size();
}

Middleware CORS(CORSConfig config) {
  if (config.AllowMethods.empty()) {
    config.AllowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  }
  // Held by shared_ptr, as the lambda could not be copied with the unique_ptr patterns inside it.
  struct Compiled {
    CORSConfig config;
    std::vector<std::unique_ptr<RE2>> patterns;
    std::string methods, headers, expose, max_age;
  };
  auto c = std::make_shared<Compiled>();
  for (const auto& origin : config.AllowOrigins) {
    if (origin == "*") continue;
    if (auto re = CompileWildcard(origin)) {
      c->patterns.push_back(std::move(re));
    } else {
      // The entry stays in AllowOrigins, so requests still compare it exactly and through
      // MatchSubdomain.
      logger::PrintStd(fmt::format("invalid AllowOrigins pattern {}", origin));
    }
  }
  c->methods = fmt::format("{}", fmt::join(config.AllowMethods, ","));
  c->headers = fmt::format("{}", fmt::join(config.AllowHeaders, ","));
  c->expose = fmt::format("{}", fmt::join(config.ExposeHeaders, ","));
  if (config.MaxAge != 0) c->max_age = std::to_string(config.MaxAge);
  c->config = std::move(config);

  return {[c](core::RequestEvent& e) -> Result<> {
            const CORSConfig& cfg = c->config;
            http::Headers& out = e.Response->Header();
            const bool preflight = e.Request->method == "OPTIONS";
            // Added before the decision, so that caches keep refused answers apart by origin too.
            out.Add("Vary", "Origin");
            const std::string origin(e.Request->header.Get("Origin"));
            if (origin.empty()) return preflight ? e.NoContent(204) : e.Next();

            std::string allowed;
            if (cfg.AllowOriginFunc) {
              auto ok = cfg.AllowOriginFunc(e, origin);
              if (!ok) return Fail(ok.error());
              if (*ok) allowed = origin;
            } else {
              for (const auto& o : cfg.AllowOrigins) {
                if (o == "*") {
                  // The order of the list counts: an exact entry before "*" answers with the
                  // origin itself, while entries after "*" are not reached. Browsers refuse a
                  // literal "*" on credentialed requests, hence the switch to the origin.
                  allowed = cfg.AllowCredentials && cfg.UnsafeWildcardOriginWithAllowCredentials
                                ? origin
                                : "*";
                  break;
                }
                if (o == origin || MatchSubdomain(origin, o)) {
                  allowed = origin;
                  break;
                }
              }
              if (allowed.empty() && origin.size() <= kMaxPatternOriginLength &&
                  origin.find("://") != std::string::npos) {
                for (const auto& re : c->patterns) {
                  if (RE2::FullMatch(origin, *re)) {
                    allowed = origin;
                    break;
                  }
                }
              }
            }
            // A refused request that is no preflight still runs; lacking the header, the browser
            // withholds the answer from the calling page.
            if (allowed.empty()) return preflight ? e.NoContent(204) : e.Next();

            out.Set("Access-Control-Allow-Origin", allowed);
            if (cfg.AllowCredentials) out.Set("Access-Control-Allow-Credentials", "true");
            if (!preflight) {
              if (!c->expose.empty()) out.Set("Access-Control-Expose-Headers", c->expose);
              return e.Next();
            }
            out.Add("Vary", "Access-Control-Request-Method");
            out.Add("Vary", "Access-Control-Request-Headers");
            out.Set("Access-Control-Allow-Methods", c->methods);
            if (!c->headers.empty()) {
              out.Set("Access-Control-Allow-Headers", c->headers);
            } else if (auto requested = e.Request->header.Get("Access-Control-Request-Headers");
                       !requested.empty()) {
              out.Set("Access-Control-Allow-Headers", requested);
            }
            if (!c->max_age.empty()) out.Set("Access-Control-Max-Age", c->max_age);
            return e.NoContent(204);
          },
          kCorsMiddlewareId, kCorsMiddlewarePriority};
}

}  // namespace kd::apis
