#include "dbx/tx.h"

#include <sqlite3.h>

namespace kd::dbx {

const Error& ErrTxDone() {
  static const Error error =
      Error::Sentinel("sql: transaction has already been committed or rolled back");
  return error;
}

Tx::Tx(DB::Lease lease, std::shared_ptr<const ExecutorSettings> settings)
    : lease_(std::move(lease)), settings_(std::move(settings)) {}

Tx::~Tx() {
  // A transaction dropped without an end must not hand an open transaction back to the pool.
  if (lease_) (void)Rollback();
}

Result<> Tx::Run(const std::function<Result<>(Connection&)>& fn) {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(ErrTxDone());
  return fn(**lease_);
}

Result<> Tx::Finish(const char* statement) {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(ErrTxDone());
  sqlite3* db = (*lease_)->handle();
  char* message = nullptr;
  int rc = sqlite3_exec(db, statement, nullptr, nullptr, &message);
  Result<> result;
  if (rc != SQLITE_OK) {
    result = Fail(std::string(message != nullptr ? message : sqlite3_errstr(rc)));
    sqlite3_free(message);
    // A failed COMMIT (a busy database) leaves the transaction open: end it before the
    // connection goes back to the pool.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  lease_.reset();
  return result;
}

Result<> Tx::Commit() { return Finish("COMMIT"); }
Result<> Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace kd::dbx
