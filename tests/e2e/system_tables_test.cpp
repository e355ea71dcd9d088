// A fresh data directory gets the system tables and collections; the settings row can be
// encrypted, and then the server refuses to start without the key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

// Each call opens the database anew and read-only, so polling a path before serve has made the
// file never creates it. A failed open or prepare gives an empty list, just like a query without
// rows.
std::vector<std::string> Column(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        // SQLite may free the text at the next step, so it is copied here. A NULL value becomes an
        // empty string and still counts as a row.
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
    // This also runs after a failed prepare: the statement is then null, and finalizing null does
    // nothing.
    sqlite3_finalize(stmt);
  }
  // SQLite usually hands out a handle even when the open fails, so the close stands outside the
  // success branch.
  sqlite3_close(db);
  return out;
}

// Starts serve in the directory until its databases exist, then stops it; the exit status.
int ServeOnce(const test::TempDir& cwd, const std::vector<std::string>& env,
              std::string* err = nullptr) {
  test::Child child({test::KeldraBinary(), "serve", "--http", "127.0.0.1:0"}, env, cwd.path());
  // Ready once it catches SIGTERM and has stored its settings (or when it already ended).
  bool started = test::WaitFor([&] {
    return child.Wait(std::chrono::milliseconds(1)).has_value() ||
           (child.CatchesSignal(SIGTERM) &&
            !Column(cwd.Join("qm_kd_data/data.db"), "SELECT id FROM _params").empty());
  });
  // The wait above also ends when the child has exited by itself, so only a child still running is
  // signalled.
  if (started && !child.Wait(std::chrono::milliseconds(1))) child.Signal(SIGTERM);
  auto status = child.Wait();
  if (err != nullptr) *err = child.Stderr();
  // A missing exit status becomes -1, which fails the callers' check for 0.
  return status.value_or(-1);
}

TEST(SystemTablesE2E, CreatedOnceAndAgainAfterTheDatabaseIsGone) {
  test::TempDir cwd;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  ASSERT_EQ(ServeOnce(cwd, env), 0);
  std::string data = cwd.Join("qm_kd_data/data.db");
  auto collections = Column(data, "SELECT name FROM _collections ORDER BY name");
  EXPECT_EQ(collections, (std::vector<std::string>{"_authOrigins", "_externalAuths", "_mfas",
                                                   "_otps", "_superusers", "users"}));
  auto applied = Column(data, "SELECT file FROM _migrations ORDER BY file");
  EXPECT_FALSE(applied.empty());
  EXPECT_EQ(Column(cwd.Join("qm_kd_data/auxiliary.db"),
                   "SELECT name FROM sqlite_master WHERE name = '_logs'"),
            std::vector<std::string>{"_logs"});

  // A second start in the same directory must leave the list of applied migrations exactly as it
  // was.
  ASSERT_EQ(ServeOnce(cwd, env), 0);
  EXPECT_EQ(Column(data, "SELECT file FROM _migrations ORDER BY file"), applied);

  // The write-ahead log and its shared-memory index belong to data.db, so they go with it;
  // auxiliary.db stays.
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) {
    fs::remove(cwd.Join(std::string("qm_kd_data/") + f));
  }
  ASSERT_EQ(ServeOnce(cwd, env), 0);
  EXPECT_EQ(Column(data, "SELECT name FROM _collections ORDER BY name"), collections);
}

TEST(SystemTablesE2E, EncryptedSettingsNeedTheirKey) {
  test::TempDir cwd;
  const std::vector<std::string> with_key = {"PATH=/usr/bin:/bin",
                                             "KD_KEY=0123456789abcdef0123456789abcdef"};
  test::Child first(
      {test::KeldraBinary(), "serve", "--http", "127.0.0.1:0", "--encryptionEnv", "KD_KEY"},
      with_key, cwd.path());
  std::string data = cwd.Join("qm_kd_data/data.db");
  // A SIGTERM sent before the handler is in place would kill the process by default, and the check
  // for status 0 would fail.
  ASSERT_TRUE(test::WaitFor([&] {
    return first.CatchesSignal(SIGTERM) &&
           !Column(data, "SELECT value FROM _params WHERE id = 'settings'").empty();
  }));
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0);
  auto stored = Column(data, "SELECT value FROM _params WHERE id = 'settings'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].front(), '{');  // not readable JSON

  std::string err;
  std::vector<std::string> args = {test::KeldraBinary(), "serve",           "--http",
                                   "127.0.0.1:0",        "--encryptionEnv", "KD_KEY"};
  // The flag still names KD_KEY but this environment does not define it, so serve ends with 1.
  EXPECT_EQ(test::Run(args, {"PATH=/usr/bin:/bin"}, cwd.path(), nullptr, &err), 1);
  EXPECT_NE(err.find("invalid settings db data or missing encryption key \"KD_KEY\""),
            std::string::npos)
      << err;
  EXPECT_EQ(Column(data, "SELECT value FROM _params WHERE id = 'settings'"), stored);
}

}  // namespace
}  // namespace kd
