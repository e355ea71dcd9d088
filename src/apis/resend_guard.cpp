#include "apis/resend_guard.h"

#include <any>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "tools/routine/routine.h"

namespace kd::apis {

namespace {

using Clock = std::chrono::steady_clock;

// The value kept under a guard's key.
struct GuardEntry {
  Clock::time_point expires;
};

// Serialises the writes of guards, so that the timer's check-then-remove never removes an entry
// renewed in between.
std::mutex& GuardWritesMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<Clock::time_point> ExpiryOf(const core::App& app, const std::string& key) {
  auto value = app.Store().GetOk(key);
  if (!value) return std::nullopt;
  const auto* entry = std::any_cast<GuardEntry>(&*value);
  if (!entry) return std::nullopt;
  return entry->expires;
}

// Removes guards once they expire: one background task runs while some guard is pending and ends
// when none is, so no thread waits while there is nothing to remove.
class GuardTimer {
 public:
  void Schedule(core::WeakApp app, std::string key, Clock::time_point expires) {
    std::lock_guard lock(mu_);
    pending_.emplace(expires, Item{std::move(app), std::move(key)});
    if (running_) {
      cv_.notify_one();  // the new entry may be the first due
      return;
    }
    running_ = true;
    routine::FireAndForget([this] { Run(); });
  }

 private:
  struct Item {
    core::WeakApp app;
    std::string key;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!pending_.empty()) {
      const Clock::time_point due = pending_.begin()->first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Item item = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      lock.unlock();
      if (auto app = item.app.Lock()) RemoveIfExpired(*app, item.key);
      lock.lock();
    }
    running_ = false;
  }

  // A guard renewed since it was scheduled stays: its own later schedule removes it.
  static void RemoveIfExpired(const core::App& app, const std::string& key) {
    std::lock_guard writes(GuardWritesMutex());
    if (auto expires = ExpiryOf(app, key); expires && *expires <= Clock::now()) {
      app.Store().Remove(key);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Item> pending_;  // guarded by mu_; by due time
  bool running_ = false;                            // guarded by mu_
};

GuardTimer& Timer() {
  // Never destroyed: its task may still be waiting while the process exits.
  static GuardTimer* timer = new GuardTimer();
  return *timer;
}

std::string GuardKey(std::string_view prefix, const core::Record& record) {
  const auto& collection = record.Collection();
  return std::string(prefix) + (collection ? collection->Id : std::string()) + record.Id;
}

}  // namespace

std::string VerificationGuardKey(const core::Record& record) {
  return GuardKey("@limitVerificationEmail_", record);
}

std::string PasswordResetGuardKey(const core::Record& record) {
  return GuardKey("@limitPasswordResetEmail_", record);
}

void SetResendGuard(const core::App& app, const std::string& key,
                    std::chrono::milliseconds lifetime) {
  const Clock::time_point expires = Clock::now() + lifetime;
  {
    std::lock_guard writes(GuardWritesMutex());
    app.Store().Set(key, GuardEntry{expires});
  }
  Timer().Schedule(app.Weak(), key, expires);
}

bool HasResendGuard(const core::App& app, const std::string& key) {
  auto expires = ExpiryOf(app, key);
  return expires && Clock::now() < *expires;
}

void ClearResendGuard(const core::App& app, const std::string& key) {
  std::lock_guard writes(GuardWritesMutex());
  app.Store().Remove(key);
}

}  // namespace kd::apis
