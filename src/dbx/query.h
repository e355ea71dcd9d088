// Query: one statement with named parameters, ready to run on a handle or a transaction.
//
// The text names tables as {{name}}, columns as [[name]] and values as {:name}; the statement is
// sent with dialect quoting and positional placeholders, and every value is bound, never
// written into the SQL. A Query is a single-use builder: do not share one between threads.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "dbx/executor.h"
#include "dbx/params.h"
#include "dbx/rows.h"
#include "dbx/sql_text.h"
#include "tools/context/context.h"

namespace kd::dbx {

class Query {
 public:
  // Wraps an operation: decides when and how often to run it (time-outs, lock retries).
  using Hook = std::function<Result<>(Query& query, const std::function<Result<>()>& op)>;
  using RowFunc = std::function<Result<>(const RowView& row)>;

  Query(std::shared_ptr<Executor> executor, std::string sql);

  // A query that fails with the error when run, without touching the database.
  static Query WithError(std::shared_ptr<Executor> executor, Error error);

  const std::string& SQL() const { return sql_; }
  // The SQL as sent to the driver.
  const std::string& DriverSQL() const { return processed_->sql; }
  const Params& GetParams() const { return params_; }
  const ContextPtr& Context() const { return context_; }
  const std::optional<Error>& LastError() const { return last_error_; }

  Query& Bind(const Params& params);
  Query& Bind(Params&& params);
  Query& WithContext(ContextPtr context);
  Query& WithExecHook(Hook hook);
  Query& WithOneHook(Hook hook);
  Query& WithAllHook(Hook hook);
  // Values of these parameters are masked in the log text.
  Query& MarkSecret(const std::string& param);

  Result<ExecResult> Execute();

  // Streams the rows to fn (the equivalent of an open result set). An execution hook may run the
  // statement again after a failure (lock retries): on_attempt runs before every run, so a caller
  // that collects rows can drop those of a failed attempt.
  Result<> Rows(const RowFunc& fn, const std::function<void()>& on_attempt = nullptr);

  // The first row; ErrNoRows when there is none.
  Result<> One(NullStringMap& target);
  Result<> One(RowValues& target);
  Result<> One(Scanner& target);

  // Every row. The target is replaced only when the whole read succeeded.
  Result<> All(std::vector<NullStringMap>& target);
  Result<> All(std::vector<RowValues>& target);
  template <class T>
  requires std::is_base_of_v<Scanner, T> Result<> All(std::vector<T>& target) {
    std::vector<T> rows;
    auto r = AllRows([&rows] { rows.clear(); },
                     [&rows](const RowView& row) -> Result<> {
                       T& item = rows.emplace_back();
                       if (auto s = item.ScanRow(row); !s) return s;
                       return item.PostScan();
                     });
    if (r) target.swap(rows);
    return r;
  }

  // The first column of every row.
  template <class T>
  Result<> Column(std::vector<T>& target) {
    std::vector<T> values;
    auto r = ExecWrap([&]() -> Result<> {
      values.clear();
      return Run(false, [&values](const RowView& row) -> Result<> {
        if (row.ColumnCount() == 0) return Fail(VariableTypeError("a result with columns"));
        return ConvertValue(row.Get(0), values.emplace_back());
      });
    });
    if (r) target.swap(values);
    return r;
  }

  // The first row's columns into the variables; ErrNoRows when there is none.
  template <class... T>
  Result<> Row(T&... vars) {
    return ExecWrap([&]() -> Result<> {
      bool found = false;
      auto r = Run(false, [&](const RowView& row) -> Result<> {
        if (found) return {};
        found = true;
        if (row.ColumnCount() < static_cast<int>(sizeof...(T))) {
          return Fail(VariableTypeError("no more variables than columns"));
        }
        int i = 0;
        Result<> converted;
        ((converted = converted ? ConvertValue(row.Get(i++), vars) : converted), ...);
        return converted;
      });
      if (!r) return r;
      if (!found) return Fail(ErrNoRows());
      return {};
    });
  }

 private:
  Result<> ExecWrap(const std::function<Result<>()>& op);
  Result<> OneRow(const RowFunc& fn);
  Result<> AllRows(const std::function<void()>& on_attempt, const RowFunc& fn);
  // Runs the statement once; rows go to on_row (none for an execute).
  Result<> Run(bool execute, const RowFunc& on_row, ExecResult* result = nullptr);
  void Observe(bool execute, std::chrono::nanoseconds elapsed, const ExecResult* result,
               const Error* error) const;

  std::shared_ptr<Executor> executor_;
  std::shared_ptr<const ExecutorSettings> settings_;
  std::string sql_;
  std::shared_ptr<const ProcessedSQL> processed_;  // shared with other queries of the same text
  Params params_;
  std::set<std::string> secret_params_;
  ContextPtr context_;
  Hook exec_hook_, one_hook_, all_hook_;
  std::optional<Error> last_error_;
};

}  // namespace kd::dbx
