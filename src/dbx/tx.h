// Tx: a transaction holding one connection of its handle until it is committed or rolled back.
// Used by one thread at a time; queries run from inside another query's row loop are allowed.
#pragma once

#include <memory>
#include <mutex>

#include "dbx/builder.h"
#include "dbx/db.h"

namespace kd::dbx {

// "sql: transaction has already been committed or rolled back"
const Error& ErrTxDone();

class Tx final : public Builder, public Executor, public std::enable_shared_from_this<Tx> {
 public:
  Tx(DB::Lease lease, std::shared_ptr<const ExecutorSettings> settings);
  ~Tx() override;

  Result<> Commit();
  Result<> Rollback();

  Result<> Run(const std::function<Result<>(Connection&)>& fn) override;
  std::shared_ptr<const ExecutorSettings> Settings() const override { return settings_; }
  std::shared_ptr<Executor> QueryExecutor() override { return shared_from_this(); }

 private:
  Result<> Finish(const char* statement);

  std::recursive_mutex mu_;
  std::optional<DB::Lease> lease_;  // guarded by mu_; empty once finished
  std::shared_ptr<const ExecutorSettings> settings_;
};

}  // namespace kd::dbx
