/*
 * Saves, deletes and reads small models through the app on a real SQLite database and compares the
 * hooks that ran, the error returned and the rows stored. A save passes through the create or
 * update hook, then validation, then the execute hook around the write, and ends in a success or
 * an error hook. Handlers form a chain: one that does not call Next stops whatever comes after it,
 * the write included. The remaining tests cover the retry of lock errors, the table helpers and
 * the time limit on reads.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "core/app/events.h"
#include "core/db/db_retry.h"
#include "dbx/db.h"
#include "dbx/select_query.h"
#include "dbx/tx.h"
#include "support/db_fixture.h"

namespace kd::core {
namespace {

using test::Thing;
using Trace = std::vector<std::string>;

class DBModelTest : public test::AppFixture {};

// Records the order in which the hooks of a save run.
void TraceHooks(const App& app, Trace& trace) {
  // Each handler notes its name before it calls Next, so the trace shows the order in which hooks
  // are entered. The handlers keep a reference to the trace, which has to outlive the saves and
  // deletes made on the app.
  auto step = [&trace](const char* name) {
    return [&trace, name](ModelEvent& e) {
      trace.push_back(name);
      return e.Next();
    };
  };
  app.OnModelValidate().BindFunc(step("validate"));
  app.OnModelCreate().BindFunc(step("create"));
  app.OnModelCreateExecute().BindFunc(step("create-execute"));
  app.OnModelAfterCreateSuccess().BindFunc(step("after-create"));
  app.OnModelUpdate().BindFunc(step("update"));
  app.OnModelAfterUpdateSuccess().BindFunc(step("after-update"));
  app.OnModelDelete().BindFunc(step("delete"));
  app.OnModelAfterDeleteSuccess().BindFunc(step("after-delete"));
  // Keeps the message along with the hook name, so a test can check that the hook received the
  // original error.
  app.OnModelAfterCreateError().BindFunc([&trace](ModelErrorEvent& e) {
    trace.push_back("create-error: " + e.error.Message());
    return e.Next();
  });
}

TEST_F(DBModelTest, SaveUpdateDeleteRunTheHooksInOrder) {
  Trace trace;
  TraceHooks(*app_, trace);
  auto thing = Thing::New("a", "first");
  ASSERT_TRUE(app_->Save(thing));
  EXPECT_FALSE(thing->IsNew());
  // The create hook is entered before validation, so its handlers run on a model that has not been
  // checked yet. A successful save also clears IsNew, which turns the next save of the same object
  // into an update.
  EXPECT_EQ(trace, (Trace{"create", "validate", "create-execute", "after-create"}));

  trace.clear();
  thing->name = "second";
  ASSERT_TRUE(app_->SaveNoValidate(thing));
  // SaveNoValidate leaves out the validate hook. The execute steps of updates and deletes do not
  // appear because TraceHooks binds nothing to them.
  EXPECT_EQ(trace, (Trace{"update", "after-update"}));
  EXPECT_EQ(StoredNames(), Trace{"second"});

  Thing loaded;
  // The model serves twice: it tells the query which table to read, and it receives the row found
  // under the primary key "a".
  ASSERT_TRUE(app_->ModelQuery(loaded).Model(dbx::Value{std::string("a")}, loaded));
  EXPECT_EQ(loaded.name, "second");

  trace.clear();
  ASSERT_TRUE(app_->Delete(thing));
  EXPECT_EQ(trace, (Trace{"delete", "after-delete"}));
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(DBModelTest, FailedExecuteLeavesTheModelNewAndFiresTheErrorHook) {
  Trace trace;
  TraceHooks(*app_, trace);
  // Returns an error without calling Next, so the insert itself is never reached.
  app_->OnModelCreateExecute().BindFunc([](ModelEvent&) -> Result<> { return Fail("disk full"); });
  auto thing = Thing::New("a", "x");
  auto r = app_->Save(thing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  // The model stays new after the failure, so saving it again would be another create and not an
  // update of a row that does not exist.
  EXPECT_TRUE(thing->IsNew());
  EXPECT_EQ(trace.back(), "create-error: disk full");
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(DBModelTest, HandlerWithoutNextSkipsTheWrite) {
  // Returning success without Next ends the chain quietly: Save reports success although nothing
  // was written. The argument limits the handler to models of the things table.
  app_->OnModelCreate({"things"}).BindFunc([](ModelEvent&) -> Result<> { return {}; });
  ASSERT_TRUE(app_->Save(Thing::New("a", "x")));
  EXPECT_TRUE(StoredNames().empty());
}

// PreValidate runs before the validate hooks and PostValidate after them, which the hook counter
// in the next test makes visible. Each rejects a different name, so the error message tells which
// of the two stopped the save.
class Validated : public Thing, public PreValidator, public PostValidator {
 public:
  Result<> PreValidate(const ContextPtr&, const App&) override {
    if (name == "pre") return Fail("pre failed");
    return {};
  }
  Result<> PostValidate(const ContextPtr&, const App&) override {
    if (name.empty()) return Fail("name: cannot be blank");
    return {};
  }
};

TEST_F(DBModelTest, ValidationStopsTheSave) {
  int validate_hooks = 0;
  app_->OnModelValidate().BindFunc([&](ModelEvent& e) {
    ++validate_hooks;
    return e.Next();
  });
  auto model = std::make_shared<Validated>();
  model->Id = "v";
  // The empty name passes PreValidate and reaches the hook, which brings the counter to 1, and
  // then fails in PostValidate.
  auto blank = app_->Save(model);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "name: cannot be blank");
  EXPECT_EQ(validate_hooks, 1);

  model->name = "pre";
  auto pre = app_->Save(model);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Message(), "pre failed");
  EXPECT_EQ(validate_hooks, 1);  // no hooks for a failed pre-validation

  // The copy is still new, as neither save succeeded. With validation left out, the name "pre"
  // that was refused a moment ago is stored.
  ASSERT_TRUE(app_->SaveNoValidate(std::make_shared<Validated>(*model)));
  EXPECT_EQ(StoredNames(), Trace{"pre"});
}

// Supplies its columns as a map instead of through mapped members, so a test can hand the save any
// row, including one whose id disagrees with the model.
class Exported : public BaseModel, public DBExporter {
 public:
  std::map<std::string, dbx::Value> row;
  std::string TableName() const override { return "things"; }
  Result<std::map<std::string, dbx::Value>> DBExport(const App&) override { return row; }
};

TEST_F(DBModelTest, ExporterRows) {
  auto model = std::make_shared<Exported>();
  // Neither the row nor the model has an id at this point, so there is nothing to use as the
  // primary key.
  model->row = {{"name", std::string("exported")}};
  auto empty = app_->Save(model);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "empty primary key is not allowed when using the DBExporter interface");

  model->Id = "e1";
  ASSERT_TRUE(app_->Save(model));  // the id comes from PK
  EXPECT_EQ(StoredNames(), Trace{"exported"});

  // The model now exists under "e1", so this save is an update. A row with another id would move
  // it to a different key and is refused, while the same id, as in the last step, is accepted.
  model->row = {{"id", std::string("other")}, {"name", std::string("moved")}};
  auto moved = app_->Save(model);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "primary key change is not allowed");

  model->row = {{"id", std::string("e1")}, {"name", std::string("updated")}};
  ASSERT_TRUE(app_->Save(model));
  EXPECT_EQ(StoredNames(), Trace{"updated"});
}

// A row deleted behind the model's back: saving the model must not report a write that did not
// happen, whichever way the row is written.
TEST_F(DBModelTest, UpdatingARowThatIsGoneFailsWithNoRows) {
  std::vector<std::string> error_hooks;
  app_->OnModelAfterUpdateError().BindFunc([&](ModelErrorEvent& e) {
    error_hooks.push_back(e.model->PK());
    return e.Next();
  });
  // One model of each kind, because mapped and exported rows are written by different paths and
  // both have to notice the missing row.
  auto mapped = Thing::New("m1", "mapped");
  auto exported = std::make_shared<Exported>();
  exported->Id = "e1";
  exported->row = {{"id", std::string("e1")}, {"name", std::string("exported")}};
  ASSERT_TRUE(app_->Save(mapped));
  ASSERT_TRUE(app_->Save(exported));
  // Deletes past the models, which still count as existing, so the saves below become updates.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("DELETE FROM things"));

  mapped->name = "changed";
  exported->row["name"] = std::string("changed");
  for (const std::shared_ptr<Model>& model :
       std::vector<std::shared_ptr<Model>>{mapped, exported}) {
    auto r = app_->Save(model);
    ASSERT_FALSE(r) << model->PK();
    // For SQLite an UPDATE that matches no row is a success, so the error has to come from the
    // number of rows changed.
    EXPECT_TRUE(r.error().Is(dbx::ErrNoRows())) << r.error().Message();
  }
  EXPECT_EQ(error_hooks, (std::vector<std::string>{"m1", "e1"}));
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(DBModelTest, DeletingANeverSavedModelFails) {
  int execute_hooks = 0;
  app_->OnModelDeleteExecute().BindFunc([&](ModelEvent& e) {
    ++execute_hooks;
    return e.Next();
  });
  // A new model is refused although it has a primary key, and the refusal comes before the execute
  // hook.
  auto r = app_->Delete(Thing::New("x", "y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the model can be deleted only if it is existing and has a non-empty primary key");
  EXPECT_EQ(execute_hooks, 0);
}

// Four threads save 25 models each through the same app, and no save may fail or get lost: the
// table has to end up with 4 * 25 = 100 rows.
TEST_F(DBModelTest, ConcurrentWritersAllSucceedThroughTheSingleConnection) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The ids of the threads do not overlap, since i stays below 100: thread 3 uses 300 to
        // 324. A failure is therefore not a duplicate key.
        if (!app_->Save(Thing::New(std::to_string(t * 100 + i), "w"))) failures.fetch_add(1);
      }
    });
  }
  // The threads use locals of this test by reference, and the totals are complete only when all of
  // them have ended.
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StoredNames().size(), 100u);
}

TEST_F(DBModelTest, LockRetryPolicy) {
  // The wait grows by 100 ms with each attempt up to the seventh. The eighth waits 1000 ms and not
  // 800, and later ones stay at that value.
  EXPECT_EQ(LockRetryWait(1), std::chrono::milliseconds(100));
  EXPECT_EQ(LockRetryWait(7), std::chrono::milliseconds(700));
  EXPECT_EQ(LockRetryWait(8), std::chrono::milliseconds(1000));
  EXPECT_EQ(LockRetryWait(30), std::chrono::milliseconds(1000));

  int runs = 0;
  // Twelve retries are allowed, so a single run shows that the kind of error ended the loop and
  // not the limit.
  auto other = BaseLockRetry(
      [&](int) -> Result<> {
        ++runs;
        return Fail("UNIQUE constraint failed");
      },
      12);
  EXPECT_FALSE(other);
  EXPECT_EQ(runs, 1);  // only lock errors are retried

  runs = 0;
  auto locked = BaseLockRetry(
      [&](int) -> Result<> {
        ++runs;
        return Fail("database is locked");
      },
      1);
  EXPECT_FALSE(locked);
  EXPECT_EQ(runs, 2);  // one retry allowed: two runs

  // A busy snapshot reads "database is locked" too, but running the statement again cannot help.
  runs = 0;
  // The SQLite code travels in the error's payload. The message is the same as for an ordinary
  // lock, so the code is what tells the two cases apart.
  auto snapshot = std::make_shared<dbx::SQLiteError>();
  snapshot->code = SQLITE_BUSY_SNAPSHOT;
  auto stale = BaseLockRetry(
      [&](int) -> Result<> {
        ++runs;
        return Fail(Error::WithPayload("database is locked", snapshot));
      },
      12);
  EXPECT_FALSE(stale);
  EXPECT_EQ(runs, 1);
}

// A real lock conflict: another connection holds an exclusive lock for a moment; the write is
// retried until it gets through.
TEST_F(DBModelTest, BusyDatabaseIsRetried) {
  // With a busy timeout of 0 SQLite does not wait by itself, so the conflict reaches BaseLockRetry
  // at once.
  auto impatient = *dbx::DB::Open(tmp_.Join("data/data.db") + "?_pragma=busy_timeout(0)");
  auto locker = *dbx::DB::Open(tmp_.Join("data/data.db"));
  auto tx = locker->Begin();
  ASSERT_TRUE(tx);
  // The insert makes this connection take the write lock, which it keeps until the commit in the
  // other thread.
  ASSERT_TRUE((*tx)->Exec("INSERT INTO things (id, name) VALUES ('lock', 'l')"));
  std::thread release([&] {
    // With waits of 100 and 200 ms the third run starts after about 300 ms, past the 250 ms for
    // which the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE((*tx)->Commit());
  });
  int attempts = 0;
  auto r = BaseLockRetry(
      [&](int attempt) -> Result<> {
        attempts = attempt;
        return impatient->Exec("INSERT INTO things (id, name) VALUES ('b', 'b')");
      },
      kDefaultMaxLockRetries);
  // Joined before anything is checked, because the thread uses the transaction by reference and
  // destroying a thread that is still joinable ends the program.
  release.join();
  EXPECT_TRUE(r) << r.error().Message();
  // A number above 1 proves that the first run met the lock and that the success came from a
  // retry.
  EXPECT_GT(attempts, 1);
}

TEST_F(DBModelTest, TableHelpers) {
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("CREATE VIEW thing_names AS SELECT name FROM things"));
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("CREATE UNIQUE INDEX idx_name ON things (name)"));
  // Names are compared without regard to letter case, and views count as tables. The auxiliary
  // database is looked up separately and does not see tables of the main one.
  EXPECT_TRUE(app_->HasTable("THINGS"));
  EXPECT_TRUE(app_->HasTable("thing_names"));
  EXPECT_FALSE(app_->HasTable("missing"));
  EXPECT_FALSE(app_->AuxHasTable("things"));

  EXPECT_EQ(*app_->TableColumns("things"), (std::vector<std::string>{"id", "name"}));
  auto info = *app_->TableInfo("things");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].Name, "id");
  // SQLite gives the column's position within the primary key, counted from 1, and not a mere
  // flag.
  EXPECT_EQ(info[0].PK, 1);
  EXPECT_TRUE(info[1].NotNull);
  // The default is kept as SQL text, so an empty string appears as two quote characters.
  EXPECT_EQ(info[1].DefaultValue, "''");
  auto missing = app_->TableInfo("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "empty table info probably due to invalid or missing table missing");
  auto indexes = *app_->TableIndexes("things");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes["idx_name"], "CREATE UNIQUE INDEX idx_name ON things (name)");

  ASSERT_TRUE(app_->DeleteTable("things"));
  EXPECT_FALSE(app_->HasTable("things"));
  ASSERT_TRUE(app_->Vacuum());
  ASSERT_TRUE(app_->AuxVacuum());

  // The error-returning form tells a failure from an absent table.
  ASSERT_TRUE(app_->ResetBootstrapState());
  // HasTable turns a failed lookup into false, so after the reset its answer does not prove that
  // the table is absent.
  EXPECT_FALSE(app_->HasTable("thing_names"));
  EXPECT_FALSE(app_->TableExists("thing_names"));
}

class SlowReadTest : public test::AppFixture {
 protected:
  // gtest runs the constructor before SetUp, so the limit of 60 ms is already in place when the
  // fixture is set up.
  SlowReadTest() { query_timeout_ = std::chrono::milliseconds(60); }
};

TEST_F(SlowReadTest, ReadsPastTheTimeOutAreInterrupted) {
  // The maximum is known only once the recursion has counted to two billion, which takes far
  // longer than the time limit. The query reads no table, so no locks are involved.
  constexpr char kSlow[] =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 2000000000) "
      "SELECT max(x) FROM c";
  int64_t n = 0;
  auto raw = app_->DB()->NewQuery(kSlow).Row(n);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().Is(ErrDeadlineExceeded()));

  ASSERT_TRUE(app_->Save(Thing::New("a", "x")));  // a row for the condition to run on
  Thing model;
  auto through_model = app_->ModelQuery(model)
                           .AndWhere(dbx::NewExp(std::string("(") + kSlow + ") > 0"))
                           .One(static_cast<dbx::Scanner&>(model));
  ASSERT_FALSE(through_model);
  EXPECT_TRUE(through_model.error().Is(ErrDeadlineExceeded()));
  // A model query adds its own text to the error, with the {{ }} placeholders not yet replaced,
  // and the error can still be recognized as an exceeded deadline.
  EXPECT_NE(through_model.error().Message().find("; failed query: SELECT {{things}}.*"),
            std::string::npos)
      << through_model.error().Message();

  // A query that simply finds nothing gets no such addition, so its message can be compared as a
  // whole.
  auto none = app_->ModelQuery(model)
                  .AndWhere(dbx::HashExp({{"id", dbx::Value{std::string("x")}}}))
                  .One(static_cast<dbx::Scanner&>(model));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sql: no rows in result set");  // kept as it is
}

}  // namespace
}  // namespace kd::core
