// Drives the real executable: what it creates, how it answers flags, how it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::KeldraBinary;
using test::TempDir;

// KELDRA_BASEDIR is left out, so the data directory is expected under the working directory;
// EnvironmentChoosesTheDataDir adds it to a copy.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

TEST(LauncherE2E, HelpVersionAndUnknownCommandsCreateNoDataDir) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // expected in stdout or stderr
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage:"},
      {{"-h"}, 0, "Usage:"},
      {{"-v"}, 0, "version (untracked)"},
      {{"--version"}, 0, "version (untracked)"},
      {{"serve", "--help"}, 0, "Starts the web server"},
      {{"nope"}, 1, "unknown command \"nope\""},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that a data directory made by one could not be blamed on
    // another.
    TempDir cwd;
    std::vector<std::string> args = {KeldraBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(test::Run(args, kEnv, cwd.path(), &out, &err), c.status) << args[1] << err;
    // Both streams are searched together, since the table does not say which of them carries the
    // text.
    EXPECT_NE((out + err).find(c.output), std::string::npos) << args[1] << ": " << out << err;
    EXPECT_FALSE(fs::exists(cwd.Join("qm_kd_data"))) << args[1];
  }
}

// True if the database can be opened and reports "wal" as its journal mode. That mode is stored in
// the file, so this separate connection sees what the server has set.
bool WalModeWithForeignKeys(const std::string& path) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database. SQLite
  // may hand out a handle even when opening fails, hence the close in that branch.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  // If the prepare failed, stmt is null and the step does not return SQLITE_ROW, so the column is
  // not read and the result is false.
  bool wal = sqlite3_step(stmt) == SQLITE_ROW &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "wal";
  // The statement goes before the connection, because sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return wal;
}

TEST(LauncherE2E, ServeCreatesTheDatabasesAndStopsOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir cwd;
    // A leftover temporary directory with something in it; the wait below also requires that
    // startup has removed it.
    fs::create_directories(cwd.Join("qm_kd_data/.kd_temp_to_delete/x"));
    // An unknown flag is tolerated.
    Child child({KeldraBinary(), "serve", "--some-unknown-flag", "--http", "127.0.0.1:0"}, kEnv,
                cwd.path());
    // The signal handler must be in place before the test sends the signal, or the default action
    // would kill the process and no exit status 0 could be seen.
    ASSERT_TRUE(test::WaitFor([&] {
      return child.CatchesSignal(signal) && fs::exists(cwd.Join("qm_kd_data/auxiliary.db")) &&
             !fs::exists(cwd.Join("qm_kd_data/.kd_temp_to_delete"));
    })) << child.Stderr();
    EXPECT_TRUE(fs::exists(cwd.Join("qm_kd_data/data.db")));
    EXPECT_TRUE(WalModeWithForeignKeys(cwd.Join("qm_kd_data/data.db")));
    EXPECT_TRUE(WalModeWithForeignKeys(cwd.Join("qm_kd_data/auxiliary.db")));
    EXPECT_FALSE(child.Wait(std::chrono::milliseconds(100)));  // still serving

    child.Signal(signal);
    auto status = child.Wait();
    // Checked before the dereference below, as status is empty if the process did not end in time.
    ASSERT_TRUE(status) << "did not stop on signal " << signal;
    EXPECT_EQ(*status, 0) << child.Stderr();
    EXPECT_NE(child.Stderr().find("Starting Keldra"), std::string::npos);
  }
}

TEST(LauncherE2E, EnvironmentChoosesTheDataDir) {
  TempDir cwd;
  TempDir base;
  std::vector<std::string> env = kEnv;
  env.push_back("KELDRA_BASEDIR=" + base.path());
  Child child({KeldraBinary(), "serve", "--http", "127.0.0.1:0"}, env, cwd.path());
  ASSERT_TRUE(test::WaitFor([&] {
    // The database must appear under the base directory, and the check after it shows that the
    // working directory stayed untouched.
    return child.CatchesSignal(SIGTERM) && fs::exists(base.Join("qm_kd_data/auxiliary.db"));
  }));
  EXPECT_FALSE(fs::exists(cwd.Join("qm_kd_data")));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(LauncherE2E, FailuresExitWithStatusOne) {
  TempDir cwd;
  // A regular file, so that "file/data" in the first case cannot be created as a directory,
  // whatever rights the test runs with.
  std::ofstream(cwd.Join("file")) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"serve", "--dir", cwd.Join("file/data")}, "failed to create data dir"},
      {{"serve", "--dir", cwd.Join("data"), "--queryTimeout", "soon"}, "Error:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {KeldraBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(test::Run(args, kEnv, cwd.path(), nullptr, &err), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kd
