#include "apis/rate_limit.h"

#include <chrono>
#include <vector>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "tools/cron/cron.h"
#include "tools/logger/logger.h"
#include "tools/router/api_error.h"
#include "tools/store/store.h"

namespace kd::apis {

RateLimiter::RateLimiter(int max_allowed, int64_t interval_seconds)
    : max_allowed_(max_allowed), interval_(interval_seconds) {}

bool RateLimiter::Consume(std::string_view client, int64_t now) {
  // The map's lock is held (shared) while the window is used: Cleanup frees windows under the
  // exclusive lock only.
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(std::string(client)); it != clients_.end()) {
      return ConsumeWindow(*it->second, now);
    }
  }
  std::unique_lock lock(mu_);
  auto& slot = clients_[std::string(client)];
  if (!slot) slot = std::make_unique<Window>();
  return ConsumeWindow(*slot, now);
}

bool RateLimiter::ConsumeWindow(Window& window, int64_t now) const {
  std::lock_guard lock(window.mu);
  if (window.used == 0 || now - window.start >= interval_) {
    window.start = now;
    window.used = 0;
  }
  if (window.used >= max_allowed_) return false;
  ++window.used;
  window.last_consume = now;
  return true;
}

void RateLimiter::Cleanup(int64_t now) {
  std::unique_lock lock(mu_);
  const int64_t keep = interval_ + kRateLimitKeepSeconds;
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool stale;
    {
      std::lock_guard window_lock(it->second->mu);
      stale = now - it->second->last_consume > keep;
    }
    if (stale) {
      it = clients_.erase(it);
      ++total_deleted_;
    } else {
      ++it;
    }
  }
  // A map keeps its buckets after erasures: rebuild it once many clients are gone.
  if (total_deleted_ >= 300) {
    std::unordered_map<std::string, std::unique_ptr<Window>> compacted;
    compacted.reserve(clients_.size());
    for (auto& [key, window] : clients_) compacted.emplace(key, std::move(window));
    clients_.swap(compacted);
    total_deleted_ = 0;
  }
}

size_t RateLimiter::Clients() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

namespace {

using LimiterStore = store::Store<std::string, std::shared_ptr<RateLimiter>>;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The application's limiters, created with their clean-up job and reset hook on first use.
std::shared_ptr<LimiterStore> Limiters(const core::App& app) {
  std::any value = app.Store().GetOrSet(kRateLimitersStoreKey, [&app]() -> std::any {
    auto limiters = std::make_shared<LimiterStore>();
    std::weak_ptr<LimiterStore> weak = limiters;
    app.Cron().MustAdd(kRateLimitersCleanupJobId, "2 * * * *", [weak] {
      auto store = weak.lock();
      if (!store) return;
      const int64_t now = NowSeconds();
      for (const auto& limiter : store->Values()) limiter->Cleanup(now);
    });
    app.OnSettingsReload().Bind({[](core::SettingsReloadEvent& e) -> Result<> {
                                   auto r = e.Next();
                                   if (!r) return r;
                                   // New rules: start again with fresh limiters.
                                   e.app.OnSettingsReload().Unbind(kRateLimitersSettingsHookId);
                                   e.app.Cron().Remove(kRateLimitersCleanupJobId);
                                   e.app.Store().Remove(kRateLimitersStoreKey);
                                   return r;
                                 },
                                 kRateLimitersSettingsHookId, 0});
    return limiters;
  });
  const auto* limiters = std::any_cast<std::shared_ptr<LimiterStore>>(&value);
  return limiters ? *limiters : nullptr;
}

std::vector<std::string> RootLabels(const http::Request& r) {
  return {r.method + " " + r.path, r.path};
}

// Checks the request against the first rule that matches the labels; key_prefix names the
// counters (the rule's label when empty).
Result<> Check(core::RequestEvent& e, const std::vector<std::string>& labels,
               const std::string& key_prefix) {
  const auto settings = e.app.Settings();
  if (!settings || !settings->RateLimits.Enabled || e.HasSuperuserAuth()) return {};

  const bool authenticated = e.auth != nullptr;
  const std::vector<std::string> audiences = {"", authenticated ? "@auth" : "@guest"};
  auto rule = settings->RateLimits.FindRateLimitRule(labels, audiences);
  if (!rule) return {};
  if ((rule->Audience == "@auth" && !authenticated) ||
      (rule->Audience == "@guest" && authenticated)) {
    return {};
  }

  auto limiters = Limiters(e.app);
  if (!limiters) {
    e.app.Logger().Warn("Failed to retrieve app rate limiters store");
    return {};
  }
  const std::string key = (key_prefix.empty() ? rule->Label : key_prefix) + rule->Audience;
  auto limiter = limiters->GetOrSet(
      key, [&rule] { return std::make_shared<RateLimiter>(rule->MaxRequests, rule->Duration); });
  if (!limiter) {
    e.app.Logger().Warn("Failed to retrieve app rate limiter", {{"id", key}});
    return {};
  }
  const std::string client = e.RealIP();
  if (client.empty()) {
    e.app.Logger().Warn("Empty rate limit client key");
    return {};
  }
  if (!limiter->Consume(client, NowSeconds())) return Fail(router::NewTooManyRequestsError());
  return {};
}

}  // namespace

bool ConsumeLimiter(const core::App& app, const std::string& key, int max_allowed,
                    int64_t interval_seconds, std::string_view client) {
  auto limiters = Limiters(app);
  if (!limiters) return true;
  auto limiter = limiters->GetOrSet(
      key, [&] { return std::make_shared<RateLimiter>(max_allowed, interval_seconds); });
  return !limiter || limiter->Consume(client, NowSeconds());
}

Middleware RateLimit() {
  return {[](core::RequestEvent& e) -> Result<> {
            if (auto r = Check(e, RootLabels(*e.Request), {}); !r) return r;
            return e.Next();
          },
          kRateLimitMiddlewareId, kRateLimitMiddlewarePriority};
}

Result<> CheckCollectionRateLimit(core::RequestEvent& e, const core::Collection& collection,
                                  const std::vector<std::string>& tags) {
  std::vector<std::string> labels;
  labels.reserve(tags.size() * 2 + 2);
  for (const auto& tag : tags) labels.push_back(collection.Name + ":" + tag);
  for (const auto& tag : tags) labels.push_back("*:" + tag);
  for (auto& label : RootLabels(*e.Request)) labels.push_back(std::move(label));
  // Each collection and route keeps counters of its own.
  std::string key = collection.Id + " " + e.Request->method + " ";
  for (const auto& tag : tags) key += tag;
  return Check(e, labels, key);
}

Middleware CollectionPathRateLimit(std::string collection_path_param,
                                   std::vector<std::string> tags) {
  return {[param = std::move(collection_path_param),
           tags = std::move(tags)](core::RequestEvent& e) -> Result<> {
            auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue(param));
            if (!collection) {
              return Fail(router::NewNotFoundError("Missing or invalid collection context."));
            }
            if (auto r = CheckCollectionRateLimit(e, **collection, tags); !r) return r;
            return e.Next();
          },
          kRateLimitMiddlewareId, kRateLimitMiddlewarePriority};
}

}  // namespace kd::apis
