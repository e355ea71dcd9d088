// Executor: where a query runs (a pooled handle or a transaction), and the settings a handle passes
// on to its queries: dialect, observers, secret columns, default context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "dbx/connection.h"
#include "dbx/dialect.h"
#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::dbx {

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Functions told about every statement that runs, with its log text (values substituted, secrets
// masked) and run time.
struct Observers {
  std::function<void(std::string_view message)> LogFunc;
  std::function<void(std::chrono::nanoseconds elapsed, std::string_view sql, bool execute)>
      PerfFunc;
  std::function<void(const ContextPtr& ctx, std::chrono::nanoseconds elapsed, std::string_view sql,
                     const Error* error)>
      QueryLogFunc;
  std::function<void(const ContextPtr& ctx, std::chrono::nanoseconds elapsed, std::string_view sql,
                     const ExecResult* result, const Error* error)>
      ExecLogFunc;

  bool Empty() const { return !LogFunc && !PerfFunc && !QueryLogFunc && !ExecLogFunc; }
};

// Whether values bound for this column of this table must never be logged. The table is empty
// when unknown (a named parameter of a raw statement is checked by its name).
using SecretColumnFunc = std::function<bool(std::string_view table, std::string_view column)>;

struct ExecutorSettings {
  const Dialect* dialect = &Dialect::SQLite();
  Observers observers;
  SecretColumnFunc secret_columns;
  ContextPtr context;  // default context of new queries; may be null
  std::chrono::milliseconds read_timeout{0};  // for reads without a context; 0: none
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs fn with a connection that nobody else uses meanwhile.
  virtual Result<> Run(const std::function<Result<>(Connection&)>& fn) = 0;
  virtual std::shared_ptr<const ExecutorSettings> Settings() const = 0;
};

}  // namespace kd::dbx
