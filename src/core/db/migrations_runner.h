// Migrations: named steps that turn a data directory into a working database, each applied once
// and recorded in "_migrations" of the main database.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::core {

class MigrationsRunner;

inline constexpr char kMigrationsTable[] = "_migrations";

using MigrationFunc = std::function<Result<>(const App& tx_app)>;
// Whether an already applied migration must run again.
using ReapplyFunc =
    std::function<Result<bool>(const App& tx_app, MigrationsRunner& runner, std::string_view file)>;

struct Migration {
  std::string File;  // the name: orders the list and is what gets recorded
  MigrationFunc Up;  // may be empty
  MigrationFunc Down;
  ReapplyFunc ReapplyCondition;
};

// Migrations kept sorted by name in ascending byte order (stable, so equal names keep their
// registration order). Filled once at process start; not guarded for concurrent changes.
class MigrationsList {
 public:
  // Without a name, the stem of the registering source file is used.
  void Register(MigrationFunc up, MigrationFunc down, std::string file = {},
                std::source_location where = std::source_location::current());
  void Add(Migration migration);
  // Registers every migration of the other list.
  void Copy(const MigrationsList& other);

  const Migration& Item(size_t i) const { return items_.at(i); }
  const std::vector<Migration>& Items() const { return items_; }
  size_t Size() const { return items_.size(); }

 private:
  std::vector<Migration> items_;
};

// The system's own migrations, and those of an embedding program.
MigrationsList& SystemMigrations();
MigrationsList& AppMigrations();

class MigrationsRunner {
 public:
  MigrationsRunner(const App& app, MigrationsList list, std::string table = kMigrationsTable);

  // Applies the pending migrations in list order, all in one pair of transactions (auxiliary
  // and main): a failing migration leaves both databases as they were (only a failure of the
  // auxiliary commit, after the main one, does not undo the main changes). Returns the applied
  // names.
  Result<std::vector<std::string>> Up();
  // Reverts the last count applied migrations that are in the list, newest first.
  Result<std::vector<std::string>> Down(size_t count);

  // Whether a row records the migration as applied, read through the given application.
  Result<bool> IsApplied(const App& app, std::string_view file) const;

 private:
  Result<> EnsureTable();
  Result<> SaveApplied(const App& tx_app, const std::string& file) const;
  Result<> SaveReverted(const App& tx_app, const std::string& file) const;

  App app_;
  MigrationsList list_;
  std::string table_;
  bool table_ensured_ = false;
};

}  // namespace kd::core
