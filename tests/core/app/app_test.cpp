/*
 * Tests the life cycle of the application against real databases in temporary directories, and the
 * way its events reach handlers. The life cycle tests bootstrap an app, use its handles and reset
 * it; a handle taken before a reset stays closed, so a new one must be fetched after the next
 * bootstrap. The event tests never bootstrap, since tags and handler filtering need no database.
 * Small helpers build an app for a directory, reach the pool behind a handle and read permission
 * bits.
 */
#include "core/app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/app/app_hooks.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/model.h"
#include "core/records/record.h"
#include "dbx/db.h"
#include "support/test_support.h"

namespace kd::core {
namespace {

namespace fs = std::filesystem;

App NewTestApp(const std::string& dir) {
  BaseAppConfig config;
  config.DataDir = dir;
  return NewBaseApp(config);
}

// The pool behind a handle of the application.
std::shared_ptr<dbx::DB> Pool(const std::shared_ptr<dbx::Builder>& handle) {
  return std::dynamic_pointer_cast<dbx::DB>(handle);
}

int Mode(const std::string& path) {
  // Zeroed so that a failed stat gives mode 0, which matches none of the expected modes.
  struct stat st {};
  stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

TEST(AppTest, ConfigDefaultsReplaceZeroAndNegativeValues) {
  BaseAppConfig config;
  config.DataMaxOpenConns = -1;
  config.AuxMaxIdleConns = -5;
  config.QueryTimeout = std::chrono::milliseconds(-3);
  App app = NewBaseApp(config);
  EXPECT_EQ(app.Config().DataMaxOpenConns, 120);
  // This field and AuxMaxOpenConns were left unset, so they cover the untouched case beside the
  // negative ones.
  EXPECT_EQ(app.Config().DataMaxIdleConns, 15);
  EXPECT_EQ(app.Config().AuxMaxOpenConns, 20);
  EXPECT_EQ(app.Config().AuxMaxIdleConns, 3);
  EXPECT_EQ(app.Config().QueryTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(app.Config().DBConnect);
  EXPECT_FALSE(app.IsBootstrapped());
  EXPECT_FALSE(app.IsTransactional());
}

TEST(AppTest, NothingTouchesTheDiskBeforeBootstrap) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  EXPECT_FALSE(fs::exists(tmp.Join("data")));
  // Before bootstrap the handles are closed ones: calls fail, nothing crashes.
  auto r = app.DB()->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dbx::ErrDBClosed()));
}

TEST(AppTest, BootstrapCreatesPrivateDataDirAndBothDatabases) {
  test::TempDir tmp;
  // Two missing levels, so bootstrap has to create the parent as well.
  std::string dir = tmp.Join("nested/data");
  App app = NewTestApp(dir);
  ASSERT_TRUE(app.Bootstrap());
  EXPECT_TRUE(app.IsBootstrapped());
  EXPECT_TRUE(fs::exists(dir + "/data.db"));
  EXPECT_TRUE(fs::exists(dir + "/auxiliary.db"));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/data.db"), 0600);
  EXPECT_EQ(Mode(dir + "/auxiliary.db"), 0600);
  // SQLite normally removes the WAL file when the last connection closes, so its mode has to be
  // read before the reset.
  EXPECT_EQ(Mode(dir + "/data.db-wal"), 0600);

  // The scratch folder is emptied by every successful bootstrap.
  fs::create_directories(dir + "/.kd_temp_to_delete/x");
  std::ofstream(dir + "/.kd_temp_to_delete/x/leftover") << "scratch";
  // Bootstrapping again without a reset in between is allowed, and it must clear the folder too.
  ASSERT_TRUE(app.Bootstrap());
  EXPECT_FALSE(fs::exists(dir + "/.kd_temp_to_delete"));
  ASSERT_TRUE(app.ResetBootstrapState());
}

// Every connection of every handle gets the connection settings, not only the first one.
TEST(AppTest, EveryConnectionOfEveryHandleHasThePragmas) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  ASSERT_TRUE(app.Bootstrap());
  // Apart from WAL mode, which SQLite records in the database file, these settings belong to a
  // connection, so a newly opened one has them only if the setup runs for it as well.
  const std::map<std::string, std::string> want = {
      {"journal_mode", "wal"},
      {"foreign_keys", "1"},
      {"busy_timeout", "10000"},
      {"synchronous", "1"},
      {"temp_store", "2"},
      {"cache_size", "-16000"},
      {"journal_size_limit", "200000000"},
  };
  for (const auto& db : {Pool(app.DB()), Pool(app.NonconcurrentDB()), Pool(app.AuxDB()),
                         Pool(app.AuxNonconcurrentDB())}) {
    ASSERT_NE(db, nullptr);
    // Hold several connections at once so that the pooled handles open new ones.
    std::vector<dbx::DB::Lease> held;
    // Only the two pooled handles are loaded. With three leases out, the queries below need a
    // fourth connection, hence the later check for at least 4.
    for (int i = 0; i < 3 && (db == Pool(app.DB()) || db == Pool(app.AuxDB())); ++i) {
      auto lease = db->Acquire();
      ASSERT_TRUE(lease);
      // Kept beyond this pass; a lease given back at once would let the pool hand out the same
      // connection again.
      held.push_back(std::move(*lease));
    }
    for (const auto& [pragma, value] : want) {
      auto rows = db->QueryStrings("PRAGMA " + pragma);
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0][0], value) << pragma << " on " << db->Path();
    }
    if (!held.empty()) {
      EXPECT_GE(db->OpenConnections(), 4);
    }
  }
  ASSERT_TRUE(app.ResetBootstrapState());
}

TEST(AppTest, ResetClosesHandlesThatHoldersStillHave) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  ASSERT_TRUE(app.Bootstrap());
  // This shared pointer keeps the handle object alive across the reset, though not its
  // connections.
  auto held = app.NonconcurrentDB();
  ASSERT_TRUE(held->Exec("CREATE TABLE t (x INTEGER)"));

  ASSERT_TRUE(app.ResetBootstrapState());
  EXPECT_FALSE(app.IsBootstrapped());
  auto r = held->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dbx::ErrDBClosed()));
  // After a reset the app still returns a handle, a closed one rather than null, so callers get an
  // error instead of a crash.
  EXPECT_TRUE(Pool(app.DB())->IsClosed());
  EXPECT_TRUE(app.ResetBootstrapState());  // nothing open: still fine

  // Bootstrapping again opens new handles on the same data.
  ASSERT_TRUE(app.Bootstrap());
  EXPECT_NE(app.NonconcurrentDB(), held);
  auto rows = app.DB()->QueryStrings("SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  // The query succeeding shows that the table survived, and the count of zero that the refused
  // insert left no row.
  EXPECT_EQ((*rows)[0][0], "0");
  ASSERT_TRUE(app.ResetBootstrapState());
}

TEST(AppTest, ResetWhileAnotherThreadQueriesNeverCrashes) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  ASSERT_TRUE(app.Bootstrap());
  std::atomic<bool> stop{false};
  std::atomic<int> closed_errors{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = app.DB()->QueryStrings("SELECT 1");
      // Depending on timing the query meets an open or a closed handle. Neither is asserted, as
      // the test is about surviving the race.
      if (!r && r.error().Is(dbx::ErrDBClosed())) closed_errors.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(app.Bootstrap());
    ASSERT_TRUE(app.ResetBootstrapState());
  }
  // The reader uses local variables by reference, so it must be stopped and joined before they go
  // out of scope.
  stop.store(true);
  reader.join();
  SUCCEED() << closed_errors.load() << " calls saw a closed handle";
}

TEST(AppTest, BootstrapHandlerWithoutNextLeavesTheAppUnbootstrapped) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  // Reports success without calling Next, so the default action that opens the databases does not
  // run.
  app.OnBootstrap().BindFunc([](BootstrapEvent&) -> Result<> { return {}; });
  EXPECT_TRUE(app.Bootstrap());  // a warning, not an error
  EXPECT_FALSE(app.IsBootstrapped());
  EXPECT_FALSE(fs::exists(tmp.Join("data")));
}

TEST(AppTest, UnusableDataDirFailsBootstrapWithAClearError) {
  test::TempDir tmp;
  // A regular file in the place of the parent directory makes creation fail whatever rights the
  // test runs with.
  std::ofstream(tmp.Join("file")) << "not a directory";
  App app = NewTestApp(tmp.Join("file/data"));
  auto r = app.Bootstrap();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to create data dir"), std::string::npos)
      << r.error().Message();
  EXPECT_FALSE(app.IsBootstrapped());
}

TEST(AppTest, ConnectorFailureFailsBootstrap) {
  test::TempDir tmp;
  BaseAppConfig config;
  config.DataDir = tmp.Join("data");
  config.DBConnect = [](const std::string&) -> Result<std::shared_ptr<dbx::DB>> {
    return Fail("connector refused");
  };
  App app = NewBaseApp(config);
  auto r = app.Bootstrap();
  ASSERT_FALSE(r);
  // An exact match, unlike the search in the previous test: the connector's message must arrive
  // with nothing added.
  EXPECT_EQ(r.error().Message(), "connector refused");
  EXPECT_FALSE(app.IsBootstrapped());
}

TEST(AppTest, UnsafeWithoutHooksSharesStateButNoHandlers) {
  test::TempDir tmp;
  App app = NewTestApp(tmp.Join("data"));
  int runs = 0;
  app.OnBootstrap().BindFunc([&runs](BootstrapEvent& e) {
    ++runs;
    return e.Next();
  });
  App bare = app.UnsafeWithoutHooks();
  EXPECT_EQ(bare.OnBootstrap().Length(), 0);
  ASSERT_TRUE(bare.Bootstrap());
  EXPECT_EQ(runs, 0);
  // The bootstrap went through bare but is seen through app, and the store below is shared in the
  // same way.
  EXPECT_TRUE(app.IsBootstrapped());  // same databases
  bare.Store().Set("k", 1);
  EXPECT_TRUE(app.Store().Has("k"));
  ASSERT_TRUE(app.ResetBootstrapState());
}

// Minimal model with fixed answers; it has no tags of its own, so its table name serves as the
// event tag.
class TestModel : public Model {
 public:
  std::string TableName() const override { return "things"; }
  std::string PK() const override { return "1"; }
  std::string LastSavedPK() const override { return ""; }
  bool IsNew() const override { return true; }
  void MarkAsNew() override {}
  void MarkAsNotNew() override {}
};

// The tags given here replace the table name instead of joining it, as the expected single
// "custom" shows.
class TaggedModel : public TestModel, public HookTagger {
 public:
  std::vector<std::string> HookTags() const override { return {"custom"}; }
};

TEST(AppTest, EventTags) {
  App app = NewTestApp("unused");
  auto users = NewBaseCollection("users", "id_users");
  auto record = std::make_shared<Record>(users);

  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ModelEvent{{}, app, std::make_shared<TestModel>(), nullptr, ""}).Tags(),
            std::vector<std::string>{"things"});
  EXPECT_EQ((ModelEvent{{}, app, std::make_shared<TaggedModel>(), nullptr, ""}).Tags(),
            std::vector<std::string>{"custom"});
  EXPECT_TRUE((ModelEvent{{}, app, nullptr, nullptr, ""}).Tags().empty());
  // The comparison is order-sensitive: record events give the name before the id, collection
  // events the id before the name.
  EXPECT_EQ((RecordEvent{{}, app, record, nullptr, ""}).Tags(),
            (std::vector<std::string>{"users", "id_users"}));
  EXPECT_EQ((CollectionEvent{{}, app, users, nullptr, ""}).Tags(),
            (std::vector<std::string>{"id_users", "users"}));
  // A default-constructed collection must yield no tags at all, not empty strings.
  EXPECT_TRUE(
      (CollectionEvent{{}, app, std::make_shared<Collection>(), nullptr, ""}).Tags().empty());
}

TEST(AppTest, TaggedAccessorsFilterByCollection) {
  App app = NewTestApp("unused");
  auto users = NewBaseCollection("users", "id_users");
  std::vector<std::string> trace;
  // The app may come with handlers of its own, so the later count is compared with this baseline.
  const int system_handlers = app.OnRecordCreate().Length();
  app.OnRecordCreate({"posts"}).BindFunc([&trace](RecordEvent& e) {
    trace.push_back("posts");
    return e.Next();
  });
  app.OnRecordCreate({"users"}).BindFunc([&trace](RecordEvent& e) {
    trace.push_back("users");
    return e.Next();
  });
  // Both bindings land in the one underlying hook: its length grows by 2, and the tags matter only
  // when an event is triggered.
  EXPECT_EQ(app.OnRecordCreate().Length(), system_handlers + 2);
  EXPECT_TRUE(app.OnRecordCreate({"users"}).CanTriggerOn({"users", "id_users"}));

  // The record belongs to users, so the posts handler is skipped, and the handler passed to
  // Trigger runs after the bound ones.
  RecordEvent e{{}, app, std::make_shared<Record>(users), nullptr, kEventTypeCreate};
  ASSERT_TRUE(app.OnRecordCreate().Trigger(e, [&trace](RecordEvent& ev) {
    trace.push_back("default");
    return ev.Next();
  }));
  EXPECT_EQ(trace, (std::vector<std::string>{"users", "default"}));
}

}  // namespace
}  // namespace kd::core
