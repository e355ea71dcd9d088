/*
 * Checks what the app guarantees around a transaction: which rows survive, when hooks run and who
 * holds the write lock. RunInTransaction gives its function an app bound to the transaction, and
 * the result of that function decides between commit and rollback. Saves made through that app
 * write at once, but their after-hooks wait until the outermost transaction has ended, as success
 * hooks after a commit and as error hooks after a rollback. The last tests use a transactional app
 * after its end and drive the queue of after-functions directly through TxInfo.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/app/base_app.h"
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

class DBTxTest : public test::AppFixture {};

TEST_F(DBTxTest, AfterHooksRunOnceAfterTheCommitInSaveOrder) {
  Trace trace;
  app_->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    // The suffix would show up if the hook still received the transactional app. The expected
    // trace has none, so handlers get an app they can use after the commit.
    trace.push_back("after " + e.model->PK() + (e.app.IsTransactional() ? " in tx" : ""));
    return e.Next();
  });
  auto r = app_->RunInTransaction([&](const App& tx) -> Result<> {
    EXPECT_TRUE(tx.IsTransactional());
    // A failed save has to be returned to undo the transaction; a function that swallows it and
    // returns success commits what was written before.
    if (auto s = tx.Save(Thing::New("a", "1")); !s) return s;
    if (auto s = tx.Save(Thing::New("b", "2")); !s) return s;
    trace.push_back("fn done");
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(trace, (Trace{"fn done", "after a", "after b"}));
  EXPECT_EQ(StoredNames(), (Trace{"1", "2"}));
}

TEST_F(DBTxTest, RollbackFiresTheErrorHooksAndKeepsNothing) {
  Trace trace;
  app_->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    trace.push_back("success");
    return e.Next();
  });
  app_->OnModelAfterCreateError().BindFunc([&](ModelErrorEvent& e) {
    trace.push_back("error " + e.model->PK() + ": " + e.error.Message());
    EXPECT_FALSE(e.app.IsTransactional());
    return e.Next();
  });
  auto saved = Thing::New("a", "1");
  auto r = app_->RunInTransaction([&](const App& tx) -> Result<> {
    // Within the transaction the save counts as done and clears IsNew. The rollback has to set it
    // again, or the next save would try to update a row that is gone.
    if (auto s = tx.Save(saved); !s) return s;
    EXPECT_FALSE(saved->IsNew());
    return Fail("changed my mind");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "changed my mind");
  // The save itself succeeded, yet no success hook ran. Its error hook fires instead, with the
  // error that ended the transaction.
  EXPECT_EQ(trace, Trace{"error a: changed my mind"});
  EXPECT_TRUE(saved->IsNew());  // a rolled-back create is new again
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(DBTxTest, NestedTransactionsJoinTheOuterOne) {
  int after_hooks = 0;
  app_->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    ++after_hooks;
    return e.Next();
  });
  // The inner error rolls back only if the outer function returns it too.
  auto r = app_->RunInTransaction([&](const App& tx) -> Result<> {
    (void)tx.Save(Thing::New("a", "outer"));
    // The inner call opens no transaction that could be undone separately, so its error leaves the
    // row "b" in place for the outer one to decide on.
    auto inner = tx.RunInTransaction([](const App& inner_tx) -> Result<> {
      (void)inner_tx.Save(Thing::New("b", "inner"));
      return Fail("inner failed");
    });
    EXPECT_FALSE(inner);
    EXPECT_EQ(after_hooks, 0);  // nothing runs before the outermost commit
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(StoredNames(), (Trace{"outer", "inner"}));
  // Both rows were committed, so both hooks run, including the one saved by the inner function
  // that failed.
  EXPECT_EQ(after_hooks, 2);

  auto both = app_->RunInTransaction([&](const App& tx) -> Result<> {
    // Passing the inner result on makes the outer function fail too, which drops row "c" and
    // leaves the two earlier rows.
    return tx.RunInTransaction([](const App& inner_tx) -> Result<> {
      (void)inner_tx.Save(Thing::New("c", "dropped"));
      return Fail("inner failed");
    });
  });
  ASSERT_FALSE(both);
  EXPECT_EQ(StoredNames(), (Trace{"outer", "inner"}));
}

TEST_F(DBTxTest, FailingAfterHookReportsAnErrorButKeepsTheCommit) {
  app_->OnModelAfterCreateSuccess().BindFunc(
      [](ModelEvent&) -> Result<> { return Fail("notify failed"); });
  auto r = app_->RunInTransaction([](const App& tx) { return tx.Save(Thing::New("a", "kept")); });
  // The hook runs after the commit, so its error cannot undo the row. A failed result therefore
  // does not prove that nothing was stored; the prefix in the message marks this case.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transaction afterFunc errors: notify failed");
  EXPECT_EQ(StoredNames(), Trace{"kept"});
}

TEST_F(DBTxTest, ReadsDoNotWaitForAnOpenWriteTransaction) {
  ASSERT_TRUE(app_->Save(Thing::New("a", "before")));
  auto r = app_->RunInTransaction([&](const App& tx) -> Result<> {
    // The write comes first, so the transaction has an uncommitted row that a wrong read could
    // pick up.
    if (auto s = tx.Save(Thing::New("b", "uncommitted")); !s) return s;
    // Another thread reads through the pooled handle while the transaction stays open.
    auto reader = std::async(std::launch::async, [&] { return StoredNames(); });
    if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return Fail("the read waited for the write transaction");
    }
    EXPECT_EQ(reader.get(), Trace{"before"});  // the snapshot before the transaction
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(StoredNames(), (Trace{"before", "uncommitted"}));
}

TEST_F(DBTxTest, AuxiliaryTransactionInsideAMainOne) {
  // The auxiliary database is separate and needs a things table of its own.
  ASSERT_TRUE(
      app_->AuxNonconcurrentDB()->Exec("CREATE TABLE things (id TEXT PRIMARY KEY, name TEXT)"));
  auto r = app_->RunInTransaction([](const App& tx) -> Result<> {
    if (auto s = tx.Save(Thing::New("m", "main")); !s) return s;
    // Called on the transactional app, so the main transaction stays open around the auxiliary
    // one. AuxSave writes to the auxiliary database, while Save wrote to the main one.
    return tx.AuxRunInTransaction([](const App& both) -> Result<> {
      EXPECT_TRUE(both.IsTransactional());
      return both.AuxSave(Thing::New("x", "aux"));
    });
  });
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> aux_names;
  ASSERT_TRUE(app_->AuxDB()->Select({"name"}).From({"things"}).Column(aux_names));
  EXPECT_EQ(aux_names, Trace{"aux"});
  EXPECT_EQ(StoredNames(), Trace{"main"});
}

// A write transaction holds the write lock from its start: a transaction that reads before it
// writes can never find itself behind another writer's newer snapshot.
TEST_F(DBTxTest, WriteTransactionsTakeTheWriteLockAtOnce) {
  // Without a busy timeout the second connection is refused at once instead of waiting for the
  // lock.
  auto other = *dbx::DB::Open(tmp_.Join("data/data.db") + "?_pragma=busy_timeout(0)");
  auto r = app_->RunInTransaction([&](const App&) -> Result<> {
    // An immediate begin asks for the write lock itself, while a deferred one would succeed even
    // with another writer active. The function has not run a statement yet, so the lock can come
    // from nothing but the start of its transaction.
    auto begin = other->Begin(nullptr, dbx::TxBegin::kImmediate);
    EXPECT_FALSE(begin) << "another writer got the lock";
    if (!begin) {
      EXPECT_TRUE(IsLockError(begin.error())) << begin.error().Message();
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(other->Begin(nullptr, dbx::TxBegin::kImmediate));  // free again after the commit
}

TEST_F(DBTxTest, CopiesUsedAfterTheEndAnswerTransactionDone) {
  std::optional<App> kept;
  ASSERT_TRUE(app_->RunInTransaction([&](const App& tx) -> Result<> {
    // The copy outlives the call and stays bound to a transaction that has ended.
    kept = tx;
    return tx.Save(Thing::New("a", "1"));
  }));
  ASSERT_TRUE(kept && kept->IsTransactional());
  // Reads and writes have separate handles, and both have to refuse; falling back to the ordinary
  // connection would store the row outside any transaction.
  for (const auto& db : {kept->DB(), kept->NonconcurrentDB()}) {
    ASSERT_NE(db, nullptr);
    auto r = db->Exec("INSERT INTO things (id, name) VALUES ('late', 'x')");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(dbx::ErrTxDone())) << r.error().Message();
  }
  auto saved = kept->Save(Thing::New("b", "2"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(dbx::ErrTxDone()));
  EXPECT_EQ(StoredNames(), Trace{"1"});
}

TEST_F(DBTxTest, AfterFunctionsMayRegisterMoreWithoutDeadlock) {
  TxInfo info(*app_, false);
  Trace trace;
  // The functions receive the error of a rolled-back transaction, or nothing after a commit.
  info.OnAfter([&](const std::optional<Error>& e) -> Result<> {
    trace.push_back(e ? "first: " + e->Message() : "first");
    // Registers a function while the queue is being run. It must not block on the queue's own
    // lock, and it runs in the same pass, after "second", which was registered earlier.
    info.OnAfter([&](const std::optional<Error>&) -> Result<> {
      trace.push_back("added by first");
      return Fail("late failure");
    });
    return {};
  });
  info.OnAfter([&](const std::optional<Error>&) -> Result<> {
    trace.push_back("second");
    return {};
  });
  auto r = info.RunAfterFuncs(Error("rolled back"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transaction afterFunc errors: late failure");
  EXPECT_EQ(trace, (Trace{"first: rolled back", "second", "added by first"}));
  // The queue is empty by now, so this call succeeds without repeating the late failure, and the
  // trace stays at three entries.
  EXPECT_TRUE(info.RunAfterFuncs(std::nullopt));  // run once, then cleared
  EXPECT_EQ(trace.size(), 3u);
}

}  // namespace
}  // namespace kd::core
