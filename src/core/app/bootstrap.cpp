// Bootstrap, reset and restart of the application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/app/app.h"
#include "core/app/app_hooks.h"
#include "core/app/backups.h"
#include "core/app/base_app.h"
#include "core/app/dev_printer.h"
#include "core/collections/collection.h"
#include "core/db/migrations_runner.h"
#include "core/logs/app_logger.h"
#include "core/settings/settings.h"
#include "tools/osutils/process.h"
#include "tools/types/quote.h"

namespace kd::core {
namespace {

namespace fs = std::filesystem;

// The data directory holds password hashes and token secrets: only the owner may enter it.
Result<> CreateDataDir(const std::string& dir) {
  std::error_code ec;
  fs::path path(dir);
  if (path.has_parent_path() && !path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Failf("failed to create data dir {}: {}", dir, ec.message());
  }
  // Only the last directory gets mode 0700: for /srv/kd/data, the parent /srv/kd is made above
  // with the default mode. EEXIST is accepted so that a second start passes; a directory that
  // already exists keeps its mode.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("failed to create data dir {}: {}", dir, std::strerror(errno));
  }
  // mkdir reports EEXIST for a plain file of that name too, so the type is checked separately.
  if (!fs::is_directory(path, ec)) {
    return Failf("failed to create data dir {}: not a directory", dir);
  }
  return {};
}

// Creates the database file readable by its owner only; SQLite gives its -wal and -shm side files
// the same permissions.
Result<> CreatePrivateFile(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step: mode 0600 goes only to a file made
  // here, and an existing database keeps its content and mode.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Failf("failed to create {}: {}", path, std::strerror(errno));
  }
  close(fd);
  return {};
}

struct HandlePair {
  std::shared_ptr<dbx::DB> concurrent, nonconcurrent;
};

Result<HandlePair> OpenDatabase(const BaseAppConfig& config, const std::string& file, int max_open,
                                int max_idle, bool print_statements) {
  std::string path = (fs::path(config.DataDir) / file).string();
  if (auto r = CreatePrivateFile(path); !r) return Fail(r.error());

  auto concurrent = config.DBConnect(path);
  if (!concurrent) return Fail(concurrent.error());
  (*concurrent)->SetMaxOpenConns(max_open);
  (*concurrent)->SetMaxIdleConns(max_idle);
  (*concurrent)->SetConnMaxIdleTime(kConnMaxIdleTime);
  (*concurrent)->SetReadTimeout(config.QueryTimeout);
  (*concurrent)->SetSecretColumns(IsSecretColumn);

  auto nonconcurrent = config.DBConnect(path);
  if (!nonconcurrent) {
    (void)(*concurrent)->Close();
    return Fail(nonconcurrent.error());
  }
  (*nonconcurrent)->SetMaxOpenConns(1);
  (*nonconcurrent)->CheckpointInBackground();
  (*nonconcurrent)->SetMaxIdleConns(1);
  (*nonconcurrent)->SetConnMaxIdleTime(kConnMaxIdleTime);
  (*nonconcurrent)->SetSecretColumns(IsSecretColumn);

  if (print_statements) {
    dbx::Observers printer;
    printer.QueryLogFunc = [](const ContextPtr&, std::chrono::nanoseconds elapsed,
                              std::string_view sql,
                              const Error*) { PrintDevStatement(elapsed, sql); };
    printer.ExecLogFunc = [](const ContextPtr&, std::chrono::nanoseconds elapsed,
                             std::string_view sql, const dbx::ExecResult*,
                             const Error*) { PrintDevStatement(elapsed, sql); };
    (*concurrent)->SetObservers(printer);
    (*nonconcurrent)->SetObservers(printer);
  }
  return HandlePair{std::move(*concurrent), std::move(*nonconcurrent)};
}

// The collections cache and the settings, once their tables exist.
Result<> LoadCollectionsAndSettings(const App& app) {
  // Each table is looked up first, so that an application without system migrations still starts:
  // a missing table just skips its load, while a failed lookup ends the bootstrap.
  auto has_collections = app.TableExists(kCollectionsTable);
  if (!has_collections) return Fail(has_collections.error());
  if (*has_collections) {
    if (auto r = app.ReloadCachedCollections(); !r) {
      return Fail(
          Error::Wrapped("failed to load collections cache: " + r.error().Message(), r.error()));
    }
  }
  auto has_params = app.TableExists("_params");
  if (!has_params) return Fail(has_params.error());
  if (*has_params) return ReloadSettings(app);
  return {};
}

}  // namespace

// The first two names are secret in whatever table they occur, the others only together with their
// table: ("_params", "value") gives true, ("users", "value") false.
bool IsSecretColumn(std::string_view table, std::string_view column) {
  if (column == "password" || column == "tokenKey") return true;
  // Collection options hold token and OAuth2 secrets; the params rows hold the settings.
  return (table == "_collections" && column == "options") ||
         (table == "_params" && column == "value");
}

Result<std::shared_ptr<dbx::DB>> DefaultDBConnect(const std::string& path) {
  return dbx::DB::Open(path + kDefaultConnectionPragmas);
}

Result<> App::Bootstrap() const {
  BootstrapEvent event{{}, *this};
  auto result = OnBootstrap().Trigger(event, [this](BootstrapEvent& e) -> Result<> {
    if (auto r = ResetBootstrapState(); !r) return r;

    const BaseAppConfig& config = base_->config;
    // A key of another length would leave secrets unencryptable (or unreadable) later, in the
    // middle of a save; refuse it before anything is opened.
    if (const std::string key = EncryptionKey();
        !key.empty() && key.size() != kEncryptionKeyLength) {
      return Failf("invalid encryption key in {}: it must be {} characters long, not {}",
                   types::QuoteGo(config.EncryptionEnv), kEncryptionKeyLength, key.size());
    }
    if (auto r = CreateDataDir(config.DataDir); !r) return r;
    // Before the settings load, so that their reload applies the log level and retention.
    if (auto r = logs::SetupAppLogger(*this); !r) return r;

    auto main = OpenDatabase(config, kDataDBName, config.DataMaxOpenConns, config.DataMaxIdleConns,
                             config.IsDev);
    if (!main) return Fail(main.error());
    base_->set_handles({main->concurrent, main->nonconcurrent, nullptr, nullptr});

    // The auxiliary database (logs) is never printed: printing would log the log writes.
    auto aux =
        OpenDatabase(config, kAuxDBName, config.AuxMaxOpenConns, config.AuxMaxIdleConns, false);
    if (!aux) return Fail(aux.error());
    base_->set_handles(
        {main->concurrent, main->nonconcurrent, aux->concurrent, aux->nonconcurrent});

    // The system migrations registered by the program (none in a bare application object).
    if (auto applied = MigrationsRunner(*this, SystemMigrations()).Up(); !applied) {
      return Fail(applied.error());
    }
    if (auto r = LoadCollectionsAndSettings(*this); !r) return r;

    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(config.DataDir) / kTempDirName, ignored);
    DeleteReplacedContent(config.DataDir);
    return e.Next();
  });
  if (!result) return result;

  if (!IsBootstrapped()) {
    Logger().Warn(
        "OnBootstrap hook didn't fail but the app is still not bootstrapped - maybe missing "
        "e.Next()?");
  }
  return {};
}

Result<> App::ResetBootstrapState() const {
  base_->cron.Stop();
  // A task that still deletes files must not find the databases gone (nor outlive the process).
  base_->background.Wait();
  auto handles = base_->take_handles();
  std::vector<Error> errors;
  for (auto* db : {&handles.concurrent, &handles.nonconcurrent, &handles.aux_concurrent,
                   &handles.aux_nonconcurrent}) {
    if (*db == nullptr) continue;
    if (auto r = (*db)->Close(); !r) errors.push_back(r.error());
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return {};
}

Result<> App::Restart() const {
  // Looked up before the event is triggered, so a failure here leaves the databases open and the
  // process running.
  auto executable = osutils::ExecutablePath();
  if (!executable) return Fail("cannot find executable path");

  TerminateEvent event{{}, *this, true};
  return OnTerminate().Trigger(event, [this, &executable](TerminateEvent& e) -> Result<> {
    if (auto r = e.app.ResetBootstrapState(); !r) return r;
    auto replaced = osutils::ReplaceProcess(*executable, osutils::ProcessArgs());
    // Only reached when the process image could not be replaced: carry on as before.
    if (auto r = Bootstrap(); !r) {
      Logger().Error("Failed to rebootstrap the application after failed app.Restart()",
                     {{"error", r.error().Message()}});
    }
    // Returned even when the bootstrap above succeeded, so that the caller learns that no restart
    // took place.
    return replaced;
  });
}

}  // namespace kd::core
