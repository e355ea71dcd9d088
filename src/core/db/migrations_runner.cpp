/*
 * Applies and reverts named migration steps and records each applied one as a row keyed by its
 * name. Registered steps sit in a sorted list; a runner takes its own list and application handle,
 * makes sure its table exists, then walks the steps inside nested transactions on both databases.
 * A step and the change to its row go through the same transaction handle, so a failing step
 * undoes the steps and rows before it too.
 */
#include "core/db/migrations_runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"

namespace kd::core {
namespace {

// Microseconds since the epoch, 16 digits for present dates; the ordering in Down relies on that
// width.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs fn inside a transaction on the auxiliary database and, within it, one on the main
// database, so a migration may change both. A failure inside fn rolls both back; the main
// database commits first, so should the auxiliary commit fail after it, the main changes stay.
Result<> InBothTransactions(const App& app, const std::function<Result<>(const App&)>& fn) {
  // The main transaction is opened on aux_tx, not on app, so fn gets one handle that carries both.
  // If app is already inside a transaction of either database, that one is joined and its commit
  // is left to the outer caller.
  return app.AuxRunInTransaction([&](const App& aux_tx) { return aux_tx.RunInTransaction(fn); });
}

}  // namespace

void MigrationsList::Register(MigrationFunc up, MigrationFunc down, std::string file,
                              std::source_location where) {
  // The default argument is evaluated at the call, so where names the registering file:
  // "migrations/100_init.cpp" gives "100_init".
  if (file.empty()) file = std::filesystem::path(where.file_name()).stem().string();
  Add(Migration{std::move(file), std::move(up), std::move(down), nullptr});
}

void MigrationsList::Add(Migration migration) {
  items_.push_back(std::move(migration));
  // Sorting on each addition lets the runner rely on list order. Adding may move the elements, so
  // references taken from Items() do not survive it.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Migration& a, const Migration& b) { return a.File < b.File; });
}

void MigrationsList::Copy(const MigrationsList& other) {
  for (const Migration& m : other.Items()) Add(m);
}

MigrationsList& SystemMigrations() {
  // Built on first use, so registrations made by static initialisers of other source files work in
  // whatever order those run.
  static MigrationsList list;
  return list;
}

MigrationsList& AppMigrations() {
  static MigrationsList list;
  return list;
}

MigrationsRunner::MigrationsRunner(const App& app, MigrationsList list, std::string table)
    : app_(app), list_(std::move(list)), table_(std::move(table)) {}

Result<> MigrationsRunner::EnsureTable() {
  if (table_ensured_) return {};
  auto r = app_.DB()->Exec("CREATE TABLE IF NOT EXISTS {{" + table_ +
                           "}} (file VARCHAR(255) PRIMARY KEY NOT NULL, applied INTEGER NOT NULL)");
  if (!r) return r;
  // Set only after success, so a failed creation is tried again on the next call.
  table_ensured_ = true;
  return {};
}

Result<bool> MigrationsRunner::IsApplied(const App& app, std::string_view file) const {
  int found = 0;
  auto r = app.DB()
               ->Select({"(1)"})
               .From({table_})
               .Where(dbx::HashExp({{"file", dbx::Value(std::string(file))}}))
               .Limit(1)
               .Row(found);
  // A row was found. Only the no-rows error means "not applied"; other errors are passed on, so a
  // failed read never causes a migration to run twice.
  if (r) return true;
  if (r.error().Is(dbx::ErrNoRows())) return false;
  return Fail(r.error());
}

Result<> MigrationsRunner::SaveApplied(const App& tx_app, const std::string& file) const {
  // The name is the primary key, so a second row for the same name is refused; a migration that
  // runs again needs its old row removed first.
  auto r = tx_app.DB()
               ->Insert(table_, {{"file", dbx::Value(file)}, {"applied", dbx::Value(NowMicros())}})
               .Execute();
  if (!r) return Fail(r.error());
  return {};
}

Result<> MigrationsRunner::SaveReverted(const App& tx_app, const std::string& file) const {
  auto r = tx_app.DB()->Delete(table_, dbx::HashExp({{"file", dbx::Value(file)}})).Execute();
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<std::string>> MigrationsRunner::Up() {
  if (auto r = EnsureTable(); !r) return Fail(r.error());

  std::vector<std::string> applied;
  auto r = InBothTransactions(app_, [&](const App& tx) -> Result<> {
    for (const Migration& m : list_.Items()) {
      // Read through tx, so rows saved earlier in this loop count: a second migration of the same
      // name is skipped unless its ReapplyCondition asks for it.
      auto is_applied = IsApplied(tx, m.File);
      if (!is_applied) return Fail(is_applied.error());
      if (*is_applied) {
        if (!m.ReapplyCondition) continue;
        auto again = m.ReapplyCondition(tx, *this, m.File);
        if (!again) return Fail(again.error());
        if (!*again) continue;
        // The new row gets the current time, so a reapplied migration becomes one of the newest
        // for Down.
        if (auto d = SaveReverted(tx, m.File); !d) return d;
      }
      // A migration without Up is still recorded, and so counts as applied.
      if (m.Up) {
        if (auto u = m.Up(tx); !u) return Wrap(u.error(), "Failed to apply migration " + m.File);
      }
      if (auto s = SaveApplied(tx, m.File); !s) {
        return Wrap(s.error(), "Failed to save applied migration info for " + m.File);
      }
      applied.push_back(m.File);
    }
    return {};
  });
  // The names gathered so far are dropped, since their migrations were rolled back.
  if (!r) return Fail(r.error());
  return applied;
}

Result<std::vector<std::string>> MigrationsRunner::Down(size_t count) {
  if (auto r = EnsureTable(); !r) return Fail(r.error());

  std::vector<dbx::Arg> names;
  // Limiting the query to listed names keeps rows of other lists from using up count.
  for (const Migration& m : list_.Items()) names.emplace_back(dbx::Value(m.File));
  std::vector<std::string> files;
  if (!names.empty() && count > 0) {
    // Times are compared as text cut to 16 characters: in SQLite a start of 0 with length 17
    // yields the first 16. Shorter times are padded with zeros, so 1700000000 in seconds becomes
    // 1700000000000000 and sorts properly among microseconds. Equal times fall back to the name,
    // last first.
    auto q = app_.DB()
                 ->Select({"file"})
                 .From({table_})
                 .Where(dbx::NewExp("[[applied]] IS NOT NULL"))
                 .AndWhere(dbx::In("file", names))
                 .OrderBy({"substr(applied||'0000000000000000', 0, 17) DESC", "file DESC"})
                 .Limit(static_cast<int64_t>(count))
                 .Column(files);
    if (!q) return Fail(q.error());
  }

  std::vector<std::string> reverted;
  auto r = InBothTransactions(app_, [&](const App& tx) -> Result<> {
    for (const std::string& file : files) {
      if (reverted.size() >= count) break;
      auto it = std::find_if(list_.Items().begin(), list_.Items().end(),
                             [&](const Migration& m) { return m.File == file; });
      if (it == list_.Items().end()) continue;
      // Without Down only the row goes, and the next Up runs the migration again.
      if (it->Down) {
        if (auto d = it->Down(tx); !d) return Wrap(d.error(), "Failed to revert migration " + file);
      }
      if (auto s = SaveReverted(tx, file); !s) {
        return Wrap(s.error(), "Failed to save reverted migration info for " + file);
      }
      reverted.push_back(file);
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return reverted;
}

}  // namespace kd::core
