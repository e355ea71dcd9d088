// Transactions of the application: a copy of the application whose handles of one database are
// the transaction, and work deferred until the outermost transaction has ended.
#include "core/app/app.h"
#include "core/app/base_app.h"
#include "dbx/db.h"
#include "dbx/tx.h"

namespace kd::core {
namespace {

// Runs the after-functions once, in registration order, with the transaction's final error.
Result<> RunAfterFuncs(TxInfo& info, const std::optional<Error>& tx_error) {
  std::lock_guard lock(info.mu);
  std::vector<Error> errors;
  for (auto& fn : info.after_funcs) {
    if (auto r = fn(tx_error); !r) errors.push_back(r.error());
  }
  info.after_funcs.clear();
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)).Wrap("transaction afterFunc errors"));
}

}  // namespace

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
  Result<> tx_result = db->Transactional([&](dbx::Tx& tx) -> Result<> {
    info->tx = std::static_pointer_cast<dbx::Tx>(tx.QueryExecutor());
    App tx_app(base_, hooks_, aux ? tx_ : info, aux ? info : aux_tx_);
    return fn(tx_app);
  });
  info->tx.reset();

  std::optional<Error> tx_error;
  if (!tx_result) tx_error = tx_result.error();
  auto after = RunAfterFuncs(*info, tx_error);
  if (!after) {
    if (tx_error) return Fail(Error::Join({*tx_error, after.error()}));
    return after;
  }
  return tx_result;
}

}  // namespace kd::core
