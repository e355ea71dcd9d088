// BaseApp: the state that every App handle of the process shares. Internal to core: other layers
// reach it through App.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/app/app.h"
#include "core/collections/collections_index.h"
#include "core/settings/settings.h"
#include "dbx/db.h"
#include "dbx/tx.h"
#include "tools/cron/cron.h"
#include "tools/routine/routine.h"
#include "tools/logger/logger.h"
#include "tools/sync/snapshot.h"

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
  // Background work that uses the application (files of deleted records going): waited for
  // before the databases close.
  routine::WaitGroup background;

  struct Handles {
    std::shared_ptr<dbx::DB> concurrent, nonconcurrent, aux_concurrent, aux_nonconcurrent;
  };

  // State read on every request is an immutable snapshot behind an atomic pointer, replaced
  // whole: readers take no lock.

  // The handles as they are now (null handles until bootstrapped).
  std::shared_ptr<const Handles> handles() const { return handles_.Load(); }
  void set_handles(Handles h) { handles_.Store(std::make_shared<const Handles>(std::move(h))); }
  // Hands the open handles over to the caller and leaves none behind.
  Handles take_handles() { return *handles_.Exchange(std::make_shared<const Handles>()); }

  // Never null: the defaults until the first load.
  std::shared_ptr<const Settings> settings() const { return settings_.Load(); }
  void set_settings(std::shared_ptr<const Settings> s) { settings_.Store(std::move(s)); }

  // Null until the first load.
  std::shared_ptr<const CollectionsIndex> collections() const { return collections_.Load(); }
  // Publishes the snapshot unless a newer one (a later generation) is already published; so a
  // reload that read earlier can never replace what a reload that started later read.
  void publish_collections(std::shared_ptr<const CollectionsIndex> next) {
    auto current = collections_.Load();
    while (!current || current->Generation() < next->Generation()) {
      if (collections_.CompareExchange(current, next)) return;
    }
  }
  // The generation of the next snapshot: taken before its rows are read.
  uint64_t next_collections_generation() { return ++collections_generation_; }

 private:
  sync::Snapshot<Handles> handles_{std::make_shared<const Handles>()};
  sync::Snapshot<Settings> settings_{std::make_shared<const Settings>()};
  sync::Snapshot<CollectionsIndex> collections_;
  std::atomic<uint64_t> collections_generation_{0};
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
  // The collections as this transaction sees them, once it reloaded them: uncommitted changes
  // stay out of the process-wide cache, which is reloaded when the transaction has ended.
  sync::Snapshot<CollectionsIndex> collections;
  std::atomic<bool> reloads_collections_after{false};
  std::mutex mu;
  std::vector<AfterFunc> after_funcs;  // guarded by mu
};

}  // namespace kd::core
