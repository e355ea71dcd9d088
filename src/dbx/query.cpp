/*
 * Runs SQL with named parameters on SQLite and hands rows or a result to the caller. The public
 * methods that run a query end in Run, wrapped by the exec hook and, for one or all rows, by a
 * second hook inside it. A hook gets the work as a function that it may call again, which is why
 * per-attempt state is reset within that function. Run resolves the parameters, borrows a
 * connection, binds and steps the statements in turn and then tells the observers. Parameters,
 * context, hooks and secret marks have to be set before that.
 */
#include "dbx/query.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "dbx/sql_text.h"

namespace kd::dbx {
namespace {

// SQLITE_STATIC tells SQLite not to copy text or blobs, so the value must stay in place until the
// statement is finished with it. The index counts from 1.
Result<> BindValue(sqlite3_stmt* stmt, int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
        }
      },
      value);
  if (rc != SQLITE_OK) return Fail(ErrorFromSQLite(sqlite3_db_handle(stmt), rc));
  return {};
}

// Interrupts a running statement once its context is done.
int ProgressCheck(void* context) { return static_cast<const Context*>(context)->Done() ? 1 : 0; }

}  // namespace

// The initialisers build on each other: settings_ needs executor_ and context_ needs settings_, so
// the members must be declared in that order.
Query::Query(std::shared_ptr<Executor> executor, std::string sql)
    : executor_(std::move(executor)),
      settings_(executor_->Settings()),
      sql_(std::move(sql)),
      context_(settings_->context) {
  processed_ = CachedProcessSQL(sql_, *settings_->dialect);
}

Query Query::WithError(std::shared_ptr<Executor> executor, Error error) {
  Query q(std::move(executor), "");
  q.last_error_ = std::move(error);
  return q;
}

Query& Query::Bind(const Params& params) {
  for (const auto& [k, v] : params) params_.insert_or_assign(k, v);
  return *this;
}

Query& Query::Bind(Params&& params) {
  // With nothing bound yet the whole map is taken over; otherwise the values move one by one and
  // replace those of the same name.
  if (params_.empty()) {
    params_ = std::move(params);
    return *this;
  }
  for (auto& [k, v] : params) params_.insert_or_assign(k, std::move(v));
  return *this;
}

Query& Query::WithContext(ContextPtr context) {
  // Null removes the default context; a read then falls back to the handle's read time-out, if one
  // is set.
  context_ = std::move(context);
  return *this;
}

Query& Query::WithExecHook(Hook hook) {
  exec_hook_ = std::move(hook);
  return *this;
}

Query& Query::WithOneHook(Hook hook) {
  one_hook_ = std::move(hook);
  return *this;
}

Query& Query::WithAllHook(Hook hook) {
  all_hook_ = std::move(hook);
  return *this;
}

Query& Query::MarkSecret(const std::string& param) {
  secret_params_.insert(param);
  return *this;
}

Result<> Query::ExecWrap(const std::function<Result<>()>& op) {
  if (exec_hook_) return exec_hook_(*this, op);
  return op();
}

Result<ExecResult> Query::Execute() {
  ExecResult result;
  auto r = ExecWrap([&]() -> Result<> { return Run(true, nullptr, &result); });
  if (!r) return Fail(r.error());
  return result;
}

Result<> Query::Rows(const RowFunc& fn, const std::function<void()>& on_attempt) {
  return ExecWrap([&]() -> Result<> {
    // Runs before each attempt, so that a caller collecting rows can drop those of a failed one.
    if (on_attempt) on_attempt();
    return Run(false, fn);
  });
}

Result<> Query::OneRow(const RowFunc& fn) {
  auto op = [&]() -> Result<> {
    // Lives inside op so that a repeated attempt starts with no row found.
    bool found = false;
    auto r = Run(false, [&](const RowView& row) -> Result<> {
      if (found) return {};
      found = true;
      return fn(row);
    });
    if (!r) return r;
    // Raised inside op, so the hooks see it; Run itself succeeded, so the observers get no error.
    if (!found) return Fail(ErrNoRows());
    return {};
  };
  return ExecWrap([&]() -> Result<> {
    if (one_hook_) return one_hook_(*this, op);
    return op();
  });
}

Result<> Query::AllRows(const std::function<void()>& on_attempt, const RowFunc& fn) {
  auto op = [&]() -> Result<> {
    on_attempt();
    return Run(false, fn);
  };
  return ExecWrap([&]() -> Result<> {
    if (all_hook_) return all_hook_(*this, op);
    return op();
  });
}

Result<> Query::One(NullStringMap& target) {
  NullStringMap row_map;
  auto r = OneRow([&row_map](const RowView& row) -> Result<> {
    for (int i = 0; i < row.ColumnCount(); ++i)
      row_map[row.Columns()[static_cast<size_t>(i)]] = row.Text(i);
    return {};
  });
  // The target changes on success alone. Where two columns share a name, the later one has won.
  if (r) target.swap(row_map);
  return r;
}

Result<> Query::One(RowValues& target) {
  RowValues values;
  auto r = OneRow([&values](const RowView& row) -> Result<> {
    values.columns = row.SharedColumns();
    values.values.reserve(static_cast<size_t>(row.ColumnCount()));
    for (int i = 0; i < row.ColumnCount(); ++i) values.values.push_back(row.Get(i));
    return {};
  });
  if (r) target = std::move(values);
  return r;
}

Result<> Query::One(Scanner& target) {
  return OneRow([&target](const RowView& row) -> Result<> {
    // Both calls run while the connection is still held, so on a handle limited to one connection
    // they must not query that handle again.
    if (auto r = target.ScanRow(row); !r) return r;
    return target.PostScan();
  });
}

Result<> Query::All(std::vector<NullStringMap>& target) {
  std::vector<NullStringMap> rows;
  auto r = AllRows([&rows] { rows.clear(); },
                   [&rows](const RowView& row) -> Result<> {
                     auto& m = rows.emplace_back();
                     for (int i = 0; i < row.ColumnCount(); ++i)
                       m[row.Columns()[static_cast<size_t>(i)]] = row.Text(i);
                     return {};
                   });
  if (r) target.swap(rows);
  return r;
}

Result<> Query::All(std::vector<RowValues>& target) {
  std::vector<RowValues> rows;
  auto r = AllRows([&rows] { rows.clear(); },
                   [&rows](const RowView& row) -> Result<> {
                     auto& values = rows.emplace_back();
                     values.columns = row.SharedColumns();
                     values.values.reserve(static_cast<size_t>(row.ColumnCount()));
                     for (int i = 0; i < row.ColumnCount(); ++i)
                       values.values.push_back(row.Get(i));
                     return {};
                   });
  if (r) target.swap(rows);
  return r;
}

Result<> Query::Run(bool execute, const RowFunc& on_row, ExecResult* result) {
  if (last_error_) {
    Error error = *std::exchange(last_error_, std::nullopt);
    return Fail(error);
  }
  // Pointers into params_ save copies and keep the memory in place that SQLite reads during the
  // run. A parameter that no placeholder names is ignored.
  std::vector<const Value*> args;
  args.reserve(processed_->placeholders.size());
  for (const auto& name : processed_->placeholders) {
    auto it = params_.find(name);
    if (it == params_.end()) return Fail("Named parameter not found: " + name);
    args.push_back(&it->second);
  }
  // A read without a context of its own gets the handle's time-out for this run only.
  ContextPtr saved_context = context_;
  // The deadline counts from this run; left in context_, it would cut short the next run of the
  // same query.
  if (!context_ && !execute && settings_->read_timeout.count() > 0) {
    context_ = kd::Context::WithTimeout(kd::Context::Background(), settings_->read_timeout);
  }
  // Acts on each way out, early returns and exceptions included, but after Observe, so the
  // observers still see the run's own context.
  struct RestoreContext {
    ContextPtr& context;
    ContextPtr saved;
    ~RestoreContext() { context = std::move(saved); }
  } restore{context_, saved_context};
  // A context that is already done ends the run before a connection is taken, and the observers
  // are not told.
  if (context_) {
    if (auto done = context_->Err(); !done) return done;
  }

  // Started before a connection is asked for, so the reported time includes any wait for one.
  auto start = std::chrono::steady_clock::now();
  Result<> outcome = executor_->Run([&](Connection& conn) -> Result<> {
    sqlite3* db = conn.handle();
    const bool watch = context_ && (context_->Deadline() || context_ != kd::Context::Background());
    // SQLite calls the check about every 1000 virtual machine instructions; a non-zero answer
    // stops the step with SQLITE_INTERRUPT.
    if (watch)
      sqlite3_progress_handler(db, 1000, ProgressCheck, const_cast<kd::Context*>(context_.get()));
    // The handler belongs to the connection, not to the statement. Left in place, it would go on
    // using this run's context pointer for the connection's next user, perhaps after that context
    // is gone.
    struct Unwatch {
      sqlite3* db;
      bool on;
      ~Unwatch() {
        if (on) sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
    } unwatch{db, watch};

    std::string_view remaining = processed_->sql;
    size_t next_arg = 0;
    // A script runs statement after statement; each takes the next arguments in order.
    do {
      auto stmt = conn.Prepare(remaining);
      if (!stmt) return Fail(stmt.error());
      if (stmt->get() == nullptr) break;  // only whitespace or comments left
      int count = sqlite3_bind_parameter_count(stmt->get());
      // Placeholder indexes restart at 1 with each statement while next_arg runs on: if the first
      // statement has 2 and the second has 1, the second binds args[2].
      for (int i = 1; i <= count; ++i) {
        if (next_arg >= args.size()) return Fail("missing argument for a statement placeholder");
        if (auto r = BindValue(stmt->get(), i, *args[next_arg++]); !r) return r;
      }
      int rc;
      // Read once the first step is done: that step re-prepares a statement whose schema changed.
      const std::shared_ptr<const std::vector<std::string>>* columns = nullptr;
      while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        // Rows nobody wants are still stepped over, because the statement is complete only at
        // SQLITE_DONE.
        if (!on_row) continue;
        if (columns == nullptr) columns = &stmt->columns();
        if (auto r = on_row(RowView(stmt->get(), *columns)); !r) return r;
      }
      if (rc != SQLITE_DONE) {
        // The low byte holds the primary code, also when SQLite returns an extended one. An
        // interrupt with the context done is reported as the context's own error, so that callers
        // can tell a time-out or cancellation from a database error.
        if ((rc & 0xff) == SQLITE_INTERRUPT && context_ && !context_->Err()) return context_->Err();
        return Fail(ErrorFromSQLite(db, rc));
      }
      remaining = stmt->tail();
    } while (remaining.find_first_not_of(" \t\r\n;") != std::string_view::npos);

    // SQLite keeps both numbers per connection, so they are read before it is given back. After a
    // script the count is that of the last INSERT, UPDATE or DELETE, not a sum.
    if (result != nullptr) {
      result->rows_affected = sqlite3_changes64(db);
      result->last_insert_id = sqlite3_last_insert_rowid(db);
    }
    return {};
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The log text is built just when an observer is set, and a failed run passes its error in place
  // of a result.
  if (!settings_->observers.Empty()) {
    Observe(execute, elapsed, outcome ? result : nullptr, outcome ? nullptr : &outcome.error());
  }
  return outcome;
}

void Query::Observe(bool execute, std::chrono::nanoseconds elapsed, const ExecResult* result,
                    const Error* error) const {
  const Observers& o = settings_->observers;
  const auto& secret_columns = settings_->secret_columns;
  // All observers share this one text. A value is masked when MarkSecret named its parameter or
  // when the secret-column function claims that name.
  std::string sql = LogSQL(sql_, params_, [&](const std::string& name) {
    return secret_params_.contains(name) || (secret_columns && secret_columns("", name));
  });
  if (o.LogFunc) {
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    o.LogFunc(fmt::format("[{:.2f}ms] {} SQL: {}", ms, execute ? "Execute" : "Query", sql));
  }
  if (o.PerfFunc) o.PerfFunc(elapsed, sql, execute);
  if (execute && o.ExecLogFunc) o.ExecLogFunc(context_, elapsed, sql, result, error);
  if (!execute && o.QueryLogFunc) o.QueryLogFunc(context_, elapsed, sql, error);
}

}  // namespace kd::dbx
