// App: the application as every subsystem sees it.
//
// App is a cheap handle (copy it freely) on the one application object of the process, BaseApp:
// its configuration, the four database handles, the keyed store, the logger and every hook. The
// transactional copy of the database layer and the launcher are Apps too: they share the same
// BaseApp and differ only in the transaction they carry or the commands they run.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hook_catalogue.h"
#include "tools/errors/error.h"
#include "tools/hook/hook.h"
#include "tools/store/store.h"

namespace kd::dbx {
class DB;
}
namespace kd::logger {
class Logger;
}
namespace kd::cron {
class Cron;
}

namespace kd::core {

#define KD_DECLARE_EVENT(name, event) struct event;
KD_PLAIN_HOOKS(KD_DECLARE_EVENT)
KD_TAGGED_HOOKS(KD_DECLARE_EVENT)
#undef KD_DECLARE_EVENT

// Opens one database handle on a file path.
using DBConnectFunc = std::function<Result<std::shared_ptr<dbx::DB>>(const std::string& path)>;

// The connection settings every connection of the default connector gets.
inline constexpr char kDefaultConnectionPragmas[] =
    "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_pragma=journal_size_limit(200000000)"
    "&_pragma=synchronous(NORMAL)&_pragma=foreign_keys(ON)&_pragma=temp_store(MEMORY)"
    "&_pragma=cache_size(-16000)";

// Opens the SQLite file at path with kDefaultConnectionPragmas on every connection.
Result<std::shared_ptr<dbx::DB>> DefaultDBConnect(const std::string& path);

struct BaseAppConfig {
  DBConnectFunc DBConnect;                    // DefaultDBConnect when empty
  std::string DataDir;
  std::string EncryptionEnv;                  // env variable holding the settings key; empty: none
  std::chrono::milliseconds QueryTimeout{0};  // 30 s when not positive
  int DataMaxOpenConns = 0;                   // 120 when not positive
  int DataMaxIdleConns = 0;                   // 15 when not positive
  int AuxMaxOpenConns = 0;                    // 20 when not positive
  int AuxMaxIdleConns = 0;                    // 3 when not positive
  bool IsDev = false;
};

class BaseApp;
struct AppHooks;
struct TxInfo;
class App;

// A reference to the application that does not keep it alive: for handlers and jobs that the
// application itself stores.
class WeakApp {
 public:
  std::optional<App> Lock() const;

 private:
  friend class App;
  std::weak_ptr<BaseApp> base_;
  std::weak_ptr<AppHooks> hooks_;
};

// Process-wide state kept under fixed keys (collections cache, rate limiters, backup lock...).
using AppStore = store::Store<std::string, std::any>;

class App {
 public:
  // ---- lifecycle and environment

  // Fires OnBootstrap; its default action (re)opens the data directory and the databases.
  Result<> Bootstrap() const;
  bool IsBootstrapped() const;
  // Closes the four database handles (their holders get "database is closed" afterwards).
  Result<> ResetBootstrapState() const;
  // Fires OnTerminate (as a restart), resets and replaces the process by the same executable.
  Result<> Restart() const;
  // A copy of the application whose hooks are all new and empty.
  App UnsafeWithoutHooks() const;
  bool IsTransactional() const;
  WeakApp Weak() const;

  logger::Logger& Logger() const;
  const BaseAppConfig& Config() const;
  const std::string& DataDir() const;
  const std::string& EncryptionEnv() const;
  bool IsDev() const;
  AppStore& Store() const;
  // The scheduler: started with the server, stopped by ResetBootstrapState.
  cron::Cron& Cron() const;

  // ---- database handles: closed handles (every call fails) until bootstrapped

  std::shared_ptr<dbx::DB> DB() const;
  std::shared_ptr<dbx::DB> NonconcurrentDB() const;
  std::shared_ptr<dbx::DB> AuxDB() const;
  std::shared_ptr<dbx::DB> AuxNonconcurrentDB() const;

  // ---- hooks

#define KD_PLAIN_ACCESSOR(name, event) hook::Hook<event>& name() const;
#define KD_TAGGED_ACCESSOR(name, event) \
  hook::TaggedHook<event> name(std::vector<std::string> tags = {}) const;
  KD_PLAIN_HOOKS(KD_PLAIN_ACCESSOR)
  KD_TAGGED_HOOKS(KD_TAGGED_ACCESSOR)
#undef KD_PLAIN_ACCESSOR
#undef KD_TAGGED_ACCESSOR

 protected:
  App(std::shared_ptr<BaseApp> base, std::shared_ptr<AppHooks> hooks, std::shared_ptr<TxInfo> tx);

 private:
  friend App NewBaseApp(BaseAppConfig config);
  friend class WeakApp;

  std::shared_ptr<BaseApp> base_;
  std::shared_ptr<AppHooks> hooks_;
  std::shared_ptr<TxInfo> tx_;  // set on the transactional copy only
};

// Creates the application: defaults applied, hooks empty but for the system handlers. Nothing is
// opened and nothing touches the disk before Bootstrap.
App NewBaseApp(BaseAppConfig config);

}  // namespace kd::core
