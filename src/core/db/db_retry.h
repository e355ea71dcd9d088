// The lock-retry policy of every save, delete and model query: SQLite's "database is locked" and
// "table is locked" are retried with growing waits before they are reported.
#pragma once

#include <chrono>
#include <functional>

#include "dbx/query.h"
#include "tools/errors/error.h"

namespace kd::core {

inline constexpr int kDefaultMaxLockRetries = 12;

// No retry starts once this long has passed since the first attempt: every attempt may itself
// wait out the connection's busy time-out, and a write transaction holds the single write
// connection meanwhile.
inline constexpr std::chrono::seconds kMaxLockRetryTime{30};

// Whether the error is a lock conflict worth another try. A busy snapshot (a transaction that
// read an older state than another writer committed) is not: it stays busy however often the
// statement runs again.
bool IsLockError(const Error& error);

// The wait before retry number attempt (1-based): the attempt-th entry (counted from 0) of
// 50, 100, 150, 200, 300, 400, 500, 700, 1000 ms, and 1000 ms past the end; so 100, 150, 200,
// 300, 400, 500, 700 and then 1000 ms.
std::chrono::milliseconds LockRetryWait(int attempt);

// Runs op(attempt) until it succeeds, fails with another error, has been retried max_retries
// times (so at most max_retries + 1 runs), or kMaxLockRetryTime has passed.
Result<> BaseLockRetry(const std::function<Result<>(int attempt)>& op, int max_retries);

// The execution hook of model queries: the default read time-out when the query has no context,
// lock retries, and the failed query's text added to the error (no-rows errors are kept as they
// are).
dbx::Query::Hook ModelQueryHook(std::chrono::milliseconds timeout);

}  // namespace kd::core
