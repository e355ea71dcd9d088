// The batch API in process through the application's router, where hooks are bound: the batch
// hook sees and changes the sub-requests, and a batch that outlives its timeout or whose client
// goes away is rolled back once the sub-request in flight has finished.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apis/batch.h"
#include "apis/router.h"
#include "core/settings/settings.h"
#include "support/crud_fixture.h"
#include "support/test_support.h"
#include "tools/context/context.h"
#include "tools/router/api_error.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using test::MemberId;
using test::RecordId;

// Sends batches of record requests through the application's router and compares the stored data
// before and after. Snapshot turns the database into text over its own connection, so it shows
// what was committed, and two equal snapshots mean that a batch left no trace. The tests enable
// batches, bind their hooks and then send, either through CreateComments or with a body of their
// own. Hooks both interfere with the batch, by editing, failing, cancelling or sleeping, and
// record which sub-requests were reached.
class BatchInProcessTest : public test::SeededAppTest<test::CrudData> {
 protected:
  // Every row of every table of the main database, read beside the application.
  std::string Snapshot() {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(tmp_.Join("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    std::vector<std::string> tables;
    std::string out;
    // Runs one query and hands each row to the function. If the statement cannot be prepared it
    // stays null: the expectation reports the SQL, the loop is skipped, and finalizing null does
    // nothing.
    auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& fn) {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW) fn(stmt);
      sqlite3_finalize(stmt);
    };
    // The names are collected before any table is read, and sorted. Together with the order by
    // rowid this makes unchanged data give the same text each time.
    each_row("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
             [&](sqlite3_stmt* s) {
               tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
             });
    for (const auto& table : tables) {
      out += table + ":\n";
      each_row("SELECT * FROM [" + table + "] ORDER BY rowid", [&](sqlite3_stmt* s) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const auto* text = sqlite3_column_text(s, i);
          // SQLite returns a null pointer for NULL, which cannot be appended to a string. Each
          // column ends in a bar, so a row reads "a|b|", and a search for "|edited|" matches a
          // whole column that is not the first.
          out += text ? reinterpret_cast<const char*>(text) : "<null>";
          out += '|';
        }
        out += '\n';
      });
    }
    sqlite3_close(db);
    return out;
  }

  void EnableBatch(int timeout = 3) {
    // Works on a clone and then installs it, so the settings in use are not changed halfway. The
    // timeout is in seconds: the test that sets 1 outlives it by sleeping 1500 ms.
    auto settings = app_->Settings()->Clone();
    settings->Batch.Enabled = true;
    settings->Batch.Timeout = timeout;
    app_->SetSettings(settings);
  }

  // POST /api/batch as root with one comment create on p1 per message, under the context.
  router::test::RecordingWriter CreateComments(const std::vector<std::string>& messages,
                                               ContextPtr context = Context::Background()) {
    json::array requests;
    for (const auto& message : messages) {
      requests.push_back(
          json::object{{"method", "POST"},
                       {"url", "/api/collections/comments/records"},
                       {"body", json::object{{"post", RecordId("p1")}, {"message", message}}}});
    }
    // A new router is built for each call, so hooks are bound before this function is called.
    auto router = NewRouter(*app_);
    auto handler = *router->BuildMux();
    auto r = router::test::NewRequest(
        "POST", "/api/batch", json::serialize(json::object{{"requests", requests}}),
        {{"Content-Type", "application/json"}, {"Authorization", data_->Tokens().at("root")}});
    // The batch runs under this context, so a test that keeps a pointer to it can cancel the
    // request from inside a hook.
    r->context = std::move(context);
    router::test::RecordingWriter w;
    handler(w, *r);
    return w;
  }
};

TEST_F(BatchInProcessTest, BatchHookSeesTheSubRequestsAndItsChangesAreWhatRuns) {
  EnableBatch();
  std::vector<std::string> seen;
  app_->OnBatchRequest().BindFunc([&](core::BatchRequestEvent& e) -> Result<> {
    for (const auto& r : e.batch) {
      seen.push_back(r->Method + " " + std::string(r->Body.at("message").as_string()));
    }
    // The names are noted first, then the batch is edited: from one, two, three the second is
    // erased, and the message of the first is replaced, which leaves "edited" and "three".
    e.batch.erase(e.batch.begin() + 1);
    e.batch[0]->Body["message"] = "edited";
    return e.Next();
  });
  auto answer = CreateComments({"one", "two", "three"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(seen, (std::vector<std::string>{"POST one", "POST two", "POST three"}));
  const json::array results = json::parse(answer.body).as_array();
  // There is one result for each sub-request that is left, in their order, and none for the erased
  // one.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("body").at("message"), "edited");
  EXPECT_EQ(results[1].at("body").at("message"), "three");
  const std::string after = Snapshot();
  EXPECT_NE(after.find("|edited|"), std::string::npos);
  EXPECT_NE(after.find("|three|"), std::string::npos);
  EXPECT_EQ(after.find("|one|"), std::string::npos);
  EXPECT_EQ(after.find("|two|"), std::string::npos);
}

TEST_F(BatchInProcessTest, AFailingBatchHookStopsTheBatchWithNothingWritten) {
  EnableBatch();
  // The hook fails without calling e.Next(), so no sub-request starts, and its own message is what
  // the client receives.
  app_->OnBatchRequest().BindFunc([](core::BatchRequestEvent&) -> Result<> {
    return Fail(router::NewBadRequestError("Not now."));
  });
  const std::string before = Snapshot();
  auto answer = CreateComments({"one", "two"});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"data\":{},\"message\":\"Not now.\",\"status\":400}\n");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BatchInProcessTest, ClientGoneDuringTheSecondSubRequestStopsTheBatchWithNothingWritten) {
  EnableBatch();
  const ContextPtr client = Context::WithCancel(Context::Background());
  std::vector<std::string> ran;
  // The client goes away while the second sub-request is running; it still finishes.
  app_->OnRecordCreateRequest({"comments"}).BindFunc([&](core::RecordRequestEvent& e) -> Result<> {
    ran.push_back(e.record->GetString("message"));
    // The second message is recorded before the cancel, and e.Next() is still called. The third
    // never gets here, so the list ends at two.
    if (ran.size() == 2) client->Cancel();
    return e.Next();
  });
  const std::string before = Snapshot();
  auto answer = CreateComments({"one", "two", "three"}, client);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body,
            "{\"data\":{},\"message\":\"Batch transaction failed.\",\"status\":400}\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  // The first comment had been created without trouble, so equality here shows that finished
  // sub-requests are undone too.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BatchInProcessTest, SlowHookPastTheTimeoutLeavesTheDatabaseAsItWas) {
  EnableBatch(1);
  // The second sub-request sleeps past the timeout after its record was written.
  app_->OnRecordCreateRequest({"comments"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    // The rest of the chain runs first, so the delay falls after the write and there is something
    // to roll back.
    auto r = e.Next();
    if (e.record->GetString("message") == "slow")
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return r;
  });
  auto router = NewRouter(*app_);
  auto handler = *router->BuildMux();
  const std::string before = Snapshot();
  // Makes sure the snapshot covers the comments table; otherwise the comparison at the end could
  // hold without proving anything.
  ASSERT_NE(before.find("comments:"), std::string::npos);

  // An unfinished piece of JSON that stops right after the "message" key; each use below appends
  // the value and the closing braces.
  const std::string comment = R"("url":"/api/collections/comments/records","body":{"post":")" +
                              RecordId("p1") + R"(","message":)";
  // The batch holds three steps: an update of c1, the slow create, and a create that comes after
  // the timeout. The rollback must therefore restore an old value as well as remove a new row.
  const std::string body = R"({"requests":[
      {"method":"PATCH","url":"/api/collections/comments/records/)" +
                           RecordId("c1") +
                           R"(","body":{"message":"changed"}},
      {"method":"POST",)" + comment +
                           R"("slow"}},
      {"method":"POST",)" + comment +
                           R"("after"}}]})";
  auto answer = router::test::Serve(
      handler, "POST", "/api/batch", body,
      {{"Content-Type", "application/json"}, {"Authorization", data_->Tokens().at("root")}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body,
            "{\"data\":{},\"message\":\"Batch transaction failed.\",\"status\":400}\n");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace kd::apis
