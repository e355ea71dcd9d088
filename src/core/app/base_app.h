// BaseApp: the state that every App handle of the process shares. Internal to core: other layers
// reach it through App.
#pragma once

#include <memory>
#include <mutex>

#include "core/app/app.h"
#include "core/settings/settings.h"
#include "dbx/db.h"
#include "dbx/tx.h"
#include "tools/cron/cron.h"
#include "tools/logger/logger.h"

namespace kd::core {

// Connection limits of the four handles.
inline constexpr int kDefaultDataMaxOpenConns = 120;
inline constexpr int kDefaultDataMaxIdleConns = 15;
inline constexpr int kDefaultAuxMaxOpenConns = 20;
inline constexpr int kDefaultAuxMaxIdleConns = 3;
inline constexpr auto kDefaultQueryTimeout = std::chrono::seconds(30);
inline constexpr auto kConnMaxIdleTime = std::chrono::minutes(3);

// Names inside the data directory.
inline constexpr char kDataDBName[] = "data.db";
inline constexpr char kAuxDBName[] = "auxiliary.db";
inline constexpr char kStorageDirName[] = "storage";
inline constexpr char kBackupsDirName[] = "backups";
inline constexpr char kTempDirName[] = ".kd_temp_to_delete";
inline constexpr char kAutocertCacheDirName[] = ".autocert_cache";

// Whether values bound for the column must never appear in logged SQL: passwords, token keys,
// collection options (token and OAuth2 secrets) and the stored settings.
bool IsSecretColumn(std::string_view table, std::string_view column);

class BaseApp {
 public:
  explicit BaseApp(BaseAppConfig config) : config(std::move(config)) {}

  const BaseAppConfig config;
  AppStore store;
  cron::Cron cron;  // 60-second ticks in UTC

  struct Handles {
    std::shared_ptr<dbx::DB> concurrent, nonconcurrent, aux_concurrent, aux_nonconcurrent;
  };

  // The handles as they are now; a reset swaps in a new set, so readers copy one pointer.
  std::shared_ptr<const Handles> handles() const {
    std::lock_guard lock(mu_);
    return handles_;
  }
  void set_handles(Handles h) {
    auto next = std::make_shared<const Handles>(std::move(h));
    std::lock_guard lock(mu_);
    handles_ = std::move(next);
  }
  // Hands the open handles over to the caller and leaves none behind.
  Handles take_handles() {
    std::lock_guard lock(mu_);
    return *std::exchange(handles_, std::make_shared<const Handles>());
  }

  std::shared_ptr<const Settings> settings() const {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void set_settings(std::shared_ptr<const Settings> s) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }

  std::shared_ptr<logger::Logger> logger() const {
    std::lock_guard lock(mu_);
    return logger_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Handles> handles_ =
      std::make_shared<const Handles>();  // guarded by mu_; null handles until bootstrapped
  std::shared_ptr<logger::Logger> logger_;  // guarded by mu_; null until bootstrapped
  std::shared_ptr<const Settings> settings_ =
      std::make_shared<const Settings>();  // guarded by mu_; never null
};

// The transaction a transactional copy of the application carries.
struct TxInfo {
  // Work to run once the outermost transaction ended, given its error (none on commit).
  using AfterFunc = std::function<Result<>(const std::optional<Error>& tx_error)>;

  TxInfo(App parent_app, bool aux) : parent(std::move(parent_app)), is_aux(aux) {}

  void OnAfter(AfterFunc fn) {
    std::lock_guard lock(mu);
    after_funcs.push_back(std::move(fn));
  }

  // Runs the after-functions once, in registration order, with the transaction's final error;
  // their errors are joined. The lock is not held while they run, so one may register another
  // (it runs in the same pass).
  Result<> RunAfterFuncs(const std::optional<Error>& tx_error);

  const App parent;  // the application the transaction was started from
  const bool is_aux;
  std::shared_ptr<dbx::Tx> tx;
  std::mutex mu;
  std::vector<AfterFunc> after_funcs;  // guarded by mu
};

}  // namespace kd::core
