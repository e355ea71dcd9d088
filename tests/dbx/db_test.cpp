#include "dbx/db.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kd::dbx {
namespace {

TEST(DBTest, RefusesDataSourceParametersThatAreNotPlainPragmas) {
  test::TempDir tmp;
  const std::vector<std::string> bad = {
      "?_pragma=busy_timeout(1)",                          // no path
      "/p.db?_pragma=foreign_keys(ON);DROP TABLE x",       // a second statement
      "/p.db?_pragma=foreign_keys",                        // no value
      "/p.db?mode=ro",                                     // unknown parameter
      "/p.db?_pragma=user_version(1) ",                    // trailing text
  };
  for (const auto& dsn : bad) {
    // Entries that start with a slash get the temporary directory in front, so their path is
    // usable and only the part after it can cause the refusal. The entry without a path is passed
    // unchanged.
    std::string full = dsn.starts_with("/") ? tmp.path() + dsn : dsn;
    EXPECT_FALSE(DB::Open(full)) << full;
  }
  auto db = DB::Open(tmp.Join("ok.db") + "?_pragma=foreign_keys(ON)&_pragma=cache_size(-2000)");
  ASSERT_TRUE(db);
  auto rows = (*db)->QueryStrings("PRAGMA cache_size");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][0], "-2000");
}

TEST(DBTest, OpenFailsWhenTheFileCannotBeOpened) {
  test::TempDir tmp;
  auto db = DB::Open(tmp.Join("missing/dir/x.db"));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Message().find("open "), std::string::npos) << db.error().Message();
}

TEST(DBTest, MaxOpenConnectionsMakesCallersWait) {
  test::TempDir tmp;
  auto db = *DB::Open(tmp.Join("x.db"));
  db->SetMaxOpenConns(1);
  auto first = db->Acquire();
  ASSERT_TRUE(first);
  std::atomic<bool> second_got_it{false};
  std::thread waiter([&] {
    auto second = db->Acquire();
    ASSERT_TRUE(second);
    second_got_it.store(true);
  });
  // Gives the waiter time to reach Acquire. With a limit of one and the first lease still held,
  // the flag must stay false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_got_it.load());
  { auto released = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(second_got_it.load());
  EXPECT_EQ(db->OpenConnections(), 1);
}

TEST(DBTest, IdleConnectionsAreCappedAndExpire) {
  test::TempDir tmp;
  auto db = *DB::Open(tmp.Join("x.db"));
  db->SetMaxIdleConns(2);
  {
    std::vector<DB::Lease> held;
    // Four leases held at once need four connections, since the idle limit does not restrict open
    // ones. When the scope ends, two are kept and two are closed.
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*db->Acquire()));
    EXPECT_EQ(db->OpenConnections(), 4);
  }
  EXPECT_EQ(db->IdleConnections(), 2);
  EXPECT_EQ(db->OpenConnections(), 2);

  db->SetConnMaxIdleTime(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  { auto lease = db->Acquire(); }  // the expired ones are dropped, a new one opened and kept
  EXPECT_EQ(db->OpenConnections(), 1);
}

TEST(DBTest, CloseWithConnectionsInUse) {
  test::TempDir tmp;
  auto db = *DB::Open(tmp.Join("x.db"));
  auto lease = db->Acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->IsClosed());
  auto again = db->Acquire();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrDBClosed()));
  { auto returned = std::move(*lease); }  // closed on return, not kept
  EXPECT_EQ(db->OpenConnections(), 0);
  EXPECT_TRUE(db->Close());  // closing twice is harmless
}

// Commits leave the checkpoints to a background task: the database file takes the logged pages
// without any writer copying them.
TEST(DBTest, CheckpointsRunBesideTheWriter) {
  test::TempDir tmp;
  const std::string path = tmp.Join("w.db");
  auto db = DB::Open(path + "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)");
  ASSERT_TRUE(db);
  (*db)->SetMaxOpenConns(1);
  (*db)->CheckpointInBackground();
  ASSERT_TRUE((*db)->NewQuery("CREATE TABLE t (b BLOB)").Execute());
  const auto db_file_size = [&] { return std::filesystem::file_size(path); };
  const auto before = db_file_size();
  // Each row fills a page and each commit logs two or three pages, so the log passes the
  // checkpoint mark after a few hundred rows. How many rows a checkpoint takes depends on how soon
  // the background task runs (the commits go on meanwhile), but the first one already carries more
  // than 250 pages into the file, and no writer copies pages below the forced mark.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE((*db)->NewQuery("INSERT INTO t VALUES (zeroblob(4000))").Execute());
  }
  EXPECT_TRUE(test::WaitFor([&] { return db_file_size() > before + 250 * 4096; }));

  ASSERT_TRUE((*db)->Close());
}

TEST(DBTest, StatementLogSeesEveryStatement) {
  test::TempDir tmp;
  auto db = *DB::Open(tmp.Join("x.db"));
  std::vector<std::string> seen;
  Observers observers;
  observers.PerfFunc = [&seen](std::chrono::nanoseconds, std::string_view sql, bool) {
    seen.emplace_back(sql);
  };
  db->SetObservers(observers);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db->QueryStrings("SELECT * FROM t"));
  // A statement that fails must be reported to the callback as well.
  EXPECT_FALSE(db->Exec("SELECT * FROM missing"));
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE t (x)", "SELECT * FROM t",
                                            "SELECT * FROM missing"}));
}

}  // namespace
}  // namespace kd::dbx
