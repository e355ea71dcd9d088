// Rate limiting: requests per client (its IP address) counted in fixed windows under the rules of
// the settings, matched by labels ("POST /api/x", "/api/", "users:create", "*:create") and
// audiences (everyone, guests, authenticated records).
//
// A window opens with a client's first allowed request and lasts the rule's interval; at most the
// rule's number of requests is allowed in it, and the first request after it ends opens the next.
// Superusers are never limited. The limiters live in the application store until the settings
// are reloaded; an hourly job forgets clients that have been quiet for half an hour past their
// window.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apis/middlewares.h"

namespace kd::core {
class Collection;
}

namespace kd::apis {

inline constexpr char kRateLimitersStoreKey[] = "__kdRateLimiters__";
inline constexpr char kRateLimitersCleanupJobId[] = "__kdRateLimitersCleanup__";
inline constexpr char kRateLimitersSettingsHookId[] = "__kdRateLimitersSettingsHook__";
// Seconds a client is kept after its last allowed request, beyond the interval.
inline constexpr int64_t kRateLimitKeepSeconds = 1800;

// The counters of one rule: a window per client. Thread-safe.
class RateLimiter {
 public:
  RateLimiter(int max_allowed, int64_t interval_seconds);

  // Whether the client may make a request at now (Unix seconds); counts it when it may.
  bool Consume(std::string_view client, int64_t now);
  // Forgets the clients whose last allowed request is more than interval + kRateLimitKeepSeconds
  // before now.
  void Cleanup(int64_t now);
  size_t Clients() const;

 private:
  struct Window {
    std::mutex mu;
    int64_t start = 0;         // guarded by mu: when the window opened
    int used = 0;              // guarded by mu
    int64_t last_consume = 0;  // guarded by mu
  };

  bool ConsumeWindow(Window& window, int64_t now) const;

  const int max_allowed_;
  const int64_t interval_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Window>> clients_;  // guarded by mu_
  int total_deleted_ = 0;                                             // guarded by mu_
};

// The root middleware: limits by the method and path of the request.
Middleware RateLimit();
// The route middleware of collection routes (it takes the root one's place there): limits by the
// collection of the path parameter and the tags ("list", "create"...).
Middleware CollectionPathRateLimit(std::string collection_path_param,
                                   std::vector<std::string> tags);
// Counts a request of the client on the limiter of the key (max_allowed per interval, created on
// first use among the application's limiters), whatever the rate limit settings say; false when
// it is refused.
bool ConsumeLimiter(const core::App& app, const std::string& key, int max_allowed,
                    int64_t interval_seconds, std::string_view client);
// The same check for handlers that find the collection themselves; 429 when refused.
Result<> CheckCollectionRateLimit(core::RequestEvent& e, const core::Collection& collection,
                                  const std::vector<std::string>& tags);

}  // namespace kd::apis
