// Transactions of the application: a copy of the application whose handles of one database are
// the transaction, and work deferred until the outermost transaction has ended.
#include "core/app/app.h"
#include "core/app/base_app.h"
#include "dbx/db.h"
#include "dbx/tx.h"

namespace kd::core {

Result<> TxInfo::RunAfterFuncs(const std::optional<Error>& tx_error) {
  std::vector<Error> errors;
  while (true) {
    std::vector<AfterFunc> funcs;
    {
      std::lock_guard lock(mu);
      funcs.swap(after_funcs);
    }
    if (funcs.empty()) break;
    for (auto& fn : funcs) {
      if (auto r = fn(tx_error); !r) errors.push_back(r.error());
    }
  }
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)).Wrap("transaction afterFunc errors"));
}

Result<> App::RunInTransaction(const std::function<Result<>(const App&)>& fn) const {
  return RunInTx(false, fn);
}

Result<> App::AuxRunInTransaction(const std::function<Result<>(const App&)>& fn) const {
  return RunInTx(true, fn);
}

Result<> App::RunInTx(bool aux, const std::function<Result<>(const App&)>& fn) const {
  // Already inside a transaction of this database: join it.
  if (TxOf(aux)) return fn(*this);

  auto db = std::dynamic_pointer_cast<dbx::DB>(aux ? AuxNonconcurrentDB() : NonconcurrentDB());
  if (!db) return Fail("failed to start transaction (unknown db type)");

  auto info = std::make_shared<TxInfo>(*this, aux);
  // IMMEDIATE: the write lock is taken at the start, so no statement inside can meet a busy
  // database, and a transaction that reads before it writes cannot be refused its write.
  Result<> tx_result = db->Transactional(
      [&](dbx::Tx& tx) -> Result<> {
        info->tx = std::static_pointer_cast<dbx::Tx>(tx.QueryExecutor());
        App tx_app(base_, hooks_, aux ? tx_ : info, aux ? info : aux_tx_);
        return fn(tx_app);
      },
      dbx::TxBegin::kImmediate);
  // The ended transaction stays the handle of the copies made inside it: a copy used too late gets
  // "transaction has already been committed or rolled back", not a missing handle.

  std::optional<Error> tx_error;
  if (!tx_result) tx_error = tx_result.error();
  auto after = info->RunAfterFuncs(tx_error);
  if (!after) {
    if (tx_error) return Fail(Error::Join({*tx_error, after.error()}));
    return after;
  }
  return tx_result;
}

}  // namespace kd::core
