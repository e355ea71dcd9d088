#include "core/logs/app_logger.h"

#include <fmt/format.h>

#include <any>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "tools/cron/cron.h"
#include "tools/logger/logger.h"
#include "tools/osutils/terminal.h"
#include "tools/routine/routine.h"
#include "tools/types/datetime.h"
#include "tools/types/json_text.h"

namespace kd::core::logs {
namespace {

constexpr char kAppLoggerStoreKey[] = "__kdAppLogger__";

// A one-shot timer that Reset arms one interval ahead; the flush task waits on it. Each Start
// begins a new run: the waiter of an earlier run (or of a stopped one) is released with false.
// Reset runs for every log entry (every request): it only moves the due time, and wakes the
// waiter only when the timer was not armed, so the common case takes no lock.
class FlushTicker {
 public:
  uint64_t Start(std::chrono::nanoseconds interval) {
    std::lock_guard lock(mu_);
    interval_ns_.store(interval.count(), std::memory_order_relaxed);
    ++run_;
    cv_.notify_all();
    return run_;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    due_ns_.store(0);
    ++run_;
    cv_.notify_all();
  }

  void Reset() {
    const int64_t due = Now() + interval_ns_.load(std::memory_order_relaxed);
    if (due_ns_.exchange(due) == 0) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  // Blocks until the timer fires (true) or the run ends (false).
  bool Wait(uint64_t run) {
    std::unique_lock lock(mu_);
    while (true) {
      if (run_ != run) return false;
      int64_t due = due_ns_.load();
      if (due == 0) {
        cv_.wait(lock);
      } else if (Now() >= due) {
        // A Reset in between moved the due time: wait for that one instead.
        if (due_ns_.compare_exchange_strong(due, 0)) return true;
      } else {
        cv_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(due)));
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static int64_t Now() { return Clock::now().time_since_epoch().count(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> interval_ns_{kDefaultFlushInterval.count()};
  std::atomic<int64_t> due_ns_{0};  // steady-clock nanoseconds; 0: not armed
  uint64_t run_ = 0;                // guarded by mu_
};

// Kept in the application's store, so it lives and dies with the application.
struct AppLoggerState {
  ~AppLoggerState() { ticker->Stop(); }

  std::shared_ptr<FlushTicker> ticker = std::make_shared<FlushTicker>();
  std::shared_ptr<BatchHandler> handler;
};

std::shared_ptr<AppLoggerState> StateOf(const App& app) {
  std::any value = app.Store().Get(kAppLoggerStoreKey);
  auto* state = std::any_cast<std::shared_ptr<AppLoggerState>>(&value);
  return state ? *state : nullptr;
}

std::string MaxDaysAgo(const App& app) {
  int days = app.Settings()->Logs.MaxDays;
  return types::NowDateTime().Add(-std::chrono::days(days)).String();
}

// Saves the entries in one transaction with one prepared insert; a failed entry is printed and
// the others go on. (Log rows are written straight, not through the model hooks: a request log
// entry is written for every request, and nothing else may change them on the way.)
Result<> WriteLogs(const WeakApp& weak, std::vector<Log> logs) {
  auto app = weak.Lock();
  if (!app || !app->IsBootstrapped() || app->Settings()->Logs.MaxDays == 0) return {};
  auto saved = app->AuxRunInTransaction([&logs](const App& tx) -> Result<> {
    dbx::Query insert = tx.AuxNonconcurrentDB()->NewQuery(
        "INSERT INTO {{_logs}} ([[id]], [[created]], [[data]], [[message]], [[level]]) "
        "VALUES ({:id}, {:created}, {:data}, {:message}, {:level})");
    core::Log model;
    for (Log& entry : logs) {
      model.Id = GenerateLogId();
      model.Level = entry.Level;
      model.Message = std::move(entry.Message);
      auto& data = model.Data.mutable_entries();
      data.clear();
      for (auto& [key, value] : entry.Data) data.insert_or_assign(std::string(key), value);
      model.Created = types::DateTime(entry.Time);
      dbx::Params params;
      for (auto& [column, value] : model.DBColumns())
        params.insert_or_assign(column, std::move(value));
      if (auto r = insert.Bind(std::move(params)).Execute(); !r) {
        logger::PrintStd(fmt::format("Failed to write log {} {}", types::WriteJSON(model.ToJSON()),
                                     r.error().Message()));
      }
    }
    return {};
  });
  if (!saved) logger::PrintStd("Failed to write logs: " + saved.error().Message());
  return {};
}

bool BeforeAdd(const WeakApp& weak, FlushTicker& ticker, Log& entry) {
  auto app = weak.Lock();
  if (!app) return false;
  auto settings = app->Settings();
  if (app->IsDev()) {
    PrintDevLog(entry);
    if (entry.Level < settings->Logs.MinLevel) return false;
  }
  ticker.Reset();
  return settings->Logs.MaxDays > 0;
}

Result<> OnSettingsReload(const std::weak_ptr<AppLoggerState>& weak_state, SettingsReloadEvent& e) {
  if (auto r = e.Next(); !r) return r;
  auto state = weak_state.lock();
  if (!state) return {};
  const App& app = e.app;
  state->handler->SetLevel(AppLogMinLevel(app));

  auto settings = app.Settings();
  auto deleted =
      app.AuxNonconcurrentDB()
          ->Delete(kLogsTable, dbx::NewExp("[[created]] <= {:date} OR [[level]] < {:level}",
                                           {{"date", MaxDaysAgo(app)},
                                            {"level", int64_t{settings->Logs.MinLevel}}}))
          .Execute();
  if (!deleted) app.Logger().Debug("Failed to cleanup old logs", {{"error", deleted.error()}});
  if (settings->Logs.MaxDays == 0) {
    if (auto r = app.AuxVacuum(); !r) {
      app.Logger().Debug("Failed to VACUUM aux database", {{"error", r.error()}});
    }
  }
  return {};
}

}  // namespace

int AppLogMinLevel(const App& app) {
  if (app.IsDev()) return kDevMinLevel;
  return app.Settings()->Logs.MinLevel;
}

std::shared_ptr<BatchHandler> AppLogHandler(const App& app) {
  auto state = StateOf(app);
  return state ? state->handler : nullptr;
}

Result<> SetupAppLogger(const App& app, std::chrono::nanoseconds flush_interval) {
  auto state = StateOf(app);
  if (!state) {
    auto fresh = std::make_shared<AppLoggerState>();
    BatchOptions options;
    options.BatchSize = kAppBatchSize;
    options.Level = AppLogMinLevel(app);
    options.WriteFunc = [weak = app.Weak()](std::vector<Log> logs) {
      return WriteLogs(weak, std::move(logs));
    };
    options.BeforeAddFunc = [weak = app.Weak(), ticker = fresh->ticker](Log& entry) {
      return BeforeAdd(weak, *ticker, entry);
    };
    auto handler = BatchHandler::New(std::move(options));
    if (!handler) return Fail(handler.error());
    fresh->handler = std::move(*handler);
    // Another bootstrap may have been first: its state is kept.
    std::any stored =
        app.Store().GetOrSet(kAppLoggerStoreKey, [&fresh] { return std::any(fresh); });
    state = std::any_cast<std::shared_ptr<AppLoggerState>>(std::move(stored));
  }
  state->handler->SetLevel(AppLogMinLevel(app));

  // The task holds neither the application nor the handler between ticks, so it never keeps
  // them alive; a new run (or the state's end) releases it.
  uint64_t run = state->ticker->Start(flush_interval);
  routine::FireAndForget([ticker = state->ticker, weak = std::weak_ptr(state->handler), run] {
    while (ticker->Wait(run)) {
      auto handler = weak.lock();
      if (!handler) return;
      if (auto r = handler->WriteAll(); !r) {
        logger::PrintStd("Failed to write logs: " + r.error().Message());
      }
    }
  });

  std::weak_ptr<AppLoggerState> weak_state = state;
  app.OnTerminate().Bind({[weak_state](TerminateEvent& e) -> Result<> {
                            if (auto s = weak_state.lock()) {
                              if (auto r = s->handler->WriteAll(); !r) {
                                logger::PrintStd("Failed to write logs: " + r.error().Message());
                              }
                              s->ticker->Stop();
                            }
                            return e.Next();
                          },
                          kOnTerminateHandlerId, kAppLoggerHookPriority});
  app.OnSettingsReload().Bind(
      {[weak_state](SettingsReloadEvent& e) { return OnSettingsReload(weak_state, e); },
       kOnSettingsReloadHandlerId, kAppLoggerHookPriority});
  app.Cron().MustAdd(kLogsCleanupJobId, kLogsCleanupSchedule, [weak = app.Weak()] {
    auto app = weak.Lock();
    if (!app) return;
    auto r = app->DeleteOldLogs(
        types::NowDateTime().Add(-std::chrono::days(app->Settings()->Logs.MaxDays)));
    if (!r) app->Logger().Warn("Failed to delete old logs", {{"error", r.error()}});
  });
  return {};
}

namespace {

const char* LevelName(int level) {
  if (level < logger::kInfo) return "DEBUG";
  if (level < logger::kWarn) return "INFO";
  if (level < logger::kError) return "WARN";
  return "ERROR";
}

int LevelColor(int level) {
  if (level < logger::kInfo) return osutils::kGrey;
  if (level < logger::kWarn) return osutils::kCyan;
  if (level < logger::kError) return osutils::kYellow;
  return osutils::kRed;
}

}  // namespace

void PrintDevLog(const Log& log, std::FILE* stream) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(log.Time);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);

  std::string text = fmt::format("{} {} {}", stamp, LevelName(log.Level), log.Message);
  if (!log.Data.empty()) text += " " + types::WriteJSON(log.Data);
  text += '\n';
  osutils::PrintColored(stream, text, LevelColor(log.Level));
}

}  // namespace kd::core::logs
