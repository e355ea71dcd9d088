/*
 * Fills the shared system list and runs the pending migrations of the system list, the application
 * list or both. The runner gets its own copy of a list, so running does not alter the shared ones.
 */
#include "migrations/migrations.h"

#include <mutex>

#include "core/db/migrations_runner.h"
#include "migrations/init_migrations.h"
#include "migrations/upgrade_migrations.h"

namespace kd::migrations {
namespace {

Result<std::vector<std::string>> Run(const core::App& app, core::MigrationsList list) {
  core::MigrationsRunner runner(app, std::move(list));
  return runner.Up();
}

}  // namespace

void RegisterSystemMigrations() {
  static std::once_flag once;
  // Guards against adding the same migrations twice when several run functions are called, also
  // from different threads.
  std::call_once(once, [] {
    AddInitMigrations(core::SystemMigrations());
    AddUpgradeMigrations(core::SystemMigrations());
  });
}

Result<std::vector<std::string>> RunSystemMigrations(const core::App& app) {
  RegisterSystemMigrations();
  return Run(app, core::SystemMigrations());
}

Result<std::vector<std::string>> RunAppMigrations(const core::App& app) {
  return Run(app, core::AppMigrations());
}

Result<std::vector<std::string>> RunAllMigrations(const core::App& app) {
  RegisterSystemMigrations();
  // Joined in a local list, with the system migrations first, since application migrations may
  // need their tables.
  core::MigrationsList all;
  all.Copy(core::SystemMigrations());
  all.Copy(core::AppMigrations());
  return Run(app, std::move(all));
}

}  // namespace kd::migrations
