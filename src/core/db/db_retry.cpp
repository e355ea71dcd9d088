/*
 * Runs database operations again while SQLite reports a lock, sleeping between attempts until a
 * retry count or a time limit is reached. Model queries go through the same loop by way of an
 * execution hook, which also bounds their time and adds the SQL to errors.
 */
#include "core/db/db_retry.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <thread>

#include "dbx/connection.h"
#include "dbx/rows.h"

namespace kd::core {

bool IsLockError(const Error& error) {
  // Tested before the text, because SQLite's message for a busy snapshot also says "database is
  // locked".
  if (const auto* sqlite = error.As<dbx::SQLiteError>();
      sqlite != nullptr && sqlite->code == SQLITE_BUSY_SNAPSHOT) {
    return false;
  }
  const std::string& m = error.Message();
  return m.find("database is locked") != std::string::npos ||
         m.find("table is locked") != std::string::npos;
}

std::chrono::milliseconds LockRetryWait(int attempt) {
  static constexpr std::array<int, 9> kWaits = {50, 100, 150, 200, 300, 400, 500, 700, 1000};
  if (attempt < 0 || attempt >= static_cast<int>(kWaits.size())) {
    return std::chrono::milliseconds(1000);
  }
  return std::chrono::milliseconds(kWaits[static_cast<size_t>(attempt)]);
}

Result<> BaseLockRetry(const std::function<Result<>(int attempt)>& op, int max_retries) {
  const auto give_up = std::chrono::steady_clock::now() + kMaxLockRetryTime;
  for (int attempt = 1;; ++attempt) {
    Result<> r = op(attempt);
    if (r || attempt > max_retries || !IsLockError(r.error())) return r;
    const auto wait = LockRetryWait(attempt);
    // The coming wait counts too: 29.5 s in, a 1 s wait would pass the 30 s limit, so the error is
    // returned without sleeping.
    if (std::chrono::steady_clock::now() + wait >= give_up) return r;
    std::this_thread::sleep_for(wait);
  }
}

dbx::Query::Hook ModelQueryHook(std::chrono::milliseconds timeout) {
  return [timeout](dbx::Query& q, const std::function<Result<>()>& op) -> Result<> {
    const bool own_context = !q.Context();
    // One time-out spans all retries; it is removed afterwards so that running the query again
    // starts a new one.
    if (own_context) q.WithContext(Context::WithTimeout(Context::Background(), timeout));
    Result<> r = BaseLockRetry([&op](int) { return op(); }, kDefaultMaxLockRetries);
    if (own_context) q.WithContext(nullptr);
    if (!r && !r.error().Is(dbx::ErrNoRows())) {
      return Fail(Error::Wrapped(fmt::format("{}; failed query: {}", r.error().Message(), q.SQL()),
                                 r.error()));
    }
    return r;
  };
}

}  // namespace kd::core
