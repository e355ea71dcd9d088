// The lock-retry policy of every save, delete and model query: SQLite's "database is locked" and
// "table is locked" are retried with growing waits before they are reported.
#pragma once

#include <chrono>
#include <functional>

#include "dbx/query.h"
#include "tools/errors/error.h"

namespace kd::core {

inline constexpr int kDefaultMaxLockRetries = 12;

// Whether the error is a lock conflict worth another try.
bool IsLockError(const Error& error);

// The wait before retry number attempt (1-based): 100, 150, 200, 300, 400, 500, 700, then 1000 ms.
std::chrono::milliseconds LockRetryWait(int attempt);

// Runs op(attempt) until it succeeds, fails with another error, or has been retried max_retries
// times (so at most max_retries + 1 runs).
Result<> BaseLockRetry(const std::function<Result<>(int attempt)>& op, int max_retries);

// The execution hook of model queries: the default read time-out when the query has no context,
// lock retries, and the failed query's text added to the error (no-rows errors are kept as they
// are).
dbx::Query::Hook ModelQueryHook(std::chrono::milliseconds timeout);

}  // namespace kd::core
