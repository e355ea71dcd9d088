/*
 * Builds the application handle and answers its basic accessors by forwarding to the shared
 * BaseApp and AppHooks. Since state sits behind those pointers, const methods can change it and
 * every copy sees the change. The two transaction pointers belong to the handle itself and decide
 * which database object its accessors return.
 */
#include "core/app/app.h"

#include <cstdlib>

#include "core/app/app_hooks.h"
#include "core/app/base_app.h"
#include "core/app/system_hooks.h"
#include "core/logs/app_logger.h"
#include "dbx/tx.h"
#include "tools/logger/logger.h"

namespace kd::core {

App::App(std::shared_ptr<BaseApp> base, std::shared_ptr<AppHooks> hooks, std::shared_ptr<TxInfo> tx,
         std::shared_ptr<TxInfo> aux_tx)
    : base_(std::move(base)),
      hooks_(std::move(hooks)),
      tx_(std::move(tx)),
      aux_tx_(std::move(aux_tx)) {}

App NewBaseApp(BaseAppConfig config) {
  // Defaults must be filled in before config is moved into BaseApp below.
  if (!config.DBConnect) config.DBConnect = DefaultDBConnect;
  if (config.QueryTimeout.count() <= 0) config.QueryTimeout = kDefaultQueryTimeout;
  if (config.DataMaxOpenConns <= 0) config.DataMaxOpenConns = kDefaultDataMaxOpenConns;
  if (config.DataMaxIdleConns <= 0) config.DataMaxIdleConns = kDefaultDataMaxIdleConns;
  if (config.AuxMaxOpenConns <= 0) config.AuxMaxOpenConns = kDefaultAuxMaxOpenConns;
  if (config.AuxMaxIdleConns <= 0) config.AuxMaxIdleConns = kDefaultAuxMaxIdleConns;
  App app(std::make_shared<BaseApp>(std::move(config)), std::make_shared<AppHooks>(), nullptr,
          nullptr);
  RegisterSystemHooks(app);
  return app;
}

// The system handlers that NewBaseApp registered are missing here too, while the databases, store
// and any running transaction stay shared.
App App::UnsafeWithoutHooks() const {
  return App(base_, std::make_shared<AppHooks>(), tx_, aux_tx_);
}

bool App::IsTransactional() const { return tx_ != nullptr || aux_tx_ != nullptr; }

// Transactions are left out, so a handle locked later works outside them even when this one is
// transactional.
WeakApp App::Weak() const {
  WeakApp weak;
  weak.base_ = base_;
  weak.hooks_ = hooks_;
  return weak;
}

std::optional<App> WeakApp::Lock() const {
  auto base = base_.lock();
  auto hooks = hooks_.lock();
  // Both are tested because hooks can die first: a copy from UnsafeWithoutHooks has its own
  // AppHooks, while the BaseApp lives on through other handles.
  if (!base || !hooks) return std::nullopt;
  return App(std::move(base), std::move(hooks), nullptr, nullptr);
}

bool App::IsBootstrapped() const {
  // Fetched once, so both tests look at the same set of handles.
  auto h = base_->handles();
  return h->concurrent != nullptr && h->aux_concurrent != nullptr;
}

// The store keeps the handler for the application's lifetime, so the reference stays valid.
logger::Logger& App::Logger() const {
  if (auto handler = logs::AppLogHandler(*this)) return *handler;
  return logger::Default();
}

const BaseAppConfig& App::Config() const { return base_->config; }
const std::string& App::DataDir() const { return base_->config.DataDir; }
const std::string& App::EncryptionEnv() const { return base_->config.EncryptionEnv; }
// Reads the environment on each call; an unset variable gives the same empty key as no configured
// name.
std::string App::EncryptionKey() const {
  if (base_->config.EncryptionEnv.empty()) return {};
  const char* value = std::getenv(base_->config.EncryptionEnv.c_str());
  return value != nullptr ? value : "";
}
bool App::IsDev() const { return base_->config.IsDev; }
AppStore& App::Store() const { return base_->store; }
routine::WaitGroup& App::BackgroundTasks() const { return base_->background; }
std::shared_ptr<const Settings> App::Settings() const { return base_->settings(); }
// Takes effect for every handle on this BaseApp, transactional copies included; whoever holds the
// earlier snapshot keeps it unchanged.
void App::SetSettings(std::shared_ptr<const core::Settings> settings) const {
  base_->set_settings(std::move(settings));
}
cron::Cron& App::Cron() const { return base_->cron; }

namespace {
// Replaces a null handle with a closed one, so callers get an object to call instead of a null
// pointer.
std::shared_ptr<dbx::Builder> OrClosed(std::shared_ptr<dbx::DB> db) {
  if (db) return db;
  return dbx::DB::Closed();
}
}  // namespace

// Inside a transaction this and NonconcurrentDB return the same object, so reads see the
// transaction's own uncommitted writes. The auxiliary pair checks only aux_tx_, so a main
// transaction does not cover it.
std::shared_ptr<dbx::Builder> App::DB() const {
  if (tx_) return tx_->tx;
  return OrClosed(base_->handles()->concurrent);
}
std::shared_ptr<dbx::Builder> App::NonconcurrentDB() const {
  if (tx_) return tx_->tx;
  return OrClosed(base_->handles()->nonconcurrent);
}
std::shared_ptr<dbx::Builder> App::AuxDB() const {
  if (aux_tx_) return aux_tx_->tx;
  return OrClosed(base_->handles()->aux_concurrent);
}
std::shared_ptr<dbx::Builder> App::AuxNonconcurrentDB() const {
  if (aux_tx_) return aux_tx_->tx;
  return OrClosed(base_->handles()->aux_nonconcurrent);
}

#define KD_PLAIN_ACCESSOR(name, event) \
  hook::Hook<event>& App::name() const { return hooks_->name; }
// Returns a new wrapper by value around the shared hook, whereas the plain accessor returns the
// shared hook itself.
#define KD_TAGGED_ACCESSOR(name, event)                                    \
  hook::TaggedHook<event> App::name(std::vector<std::string> tags) const { \
    return hook::TaggedHook<event>(hooks_->name, std::move(tags));         \
  }
// Each catalogue entry becomes one definition here and needs a member of the same name in
// AppHooks. The class declares its accessors from the same lists.
KD_PLAIN_HOOKS(KD_PLAIN_ACCESSOR)
KD_TAGGED_HOOKS(KD_TAGGED_ACCESSOR)
#undef KD_PLAIN_ACCESSOR
#undef KD_TAGGED_ACCESSOR

}  // namespace kd::core
