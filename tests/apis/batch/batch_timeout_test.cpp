// A batch that outlives its timeout, in process through the application's router: the slow
// sub-request finishes, then everything the batch did is rolled back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "apis/router.h"
#include "core/settings/settings.h"
#include "support/crud_fixture.h"
#include "support/test_support.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using test::MemberId;
using test::RecordId;

class BatchTimeoutTest : public test::SeededAppTest<test::CrudData> {
 protected:
  // Every row of every table of the main database, read beside the application.
  std::string Snapshot() {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(tmp_.Join("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    std::vector<std::string> tables;
    std::string out;
    auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& fn) {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW) fn(stmt);
      sqlite3_finalize(stmt);
    };
    each_row("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
             [&](sqlite3_stmt* s) {
               tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
             });
    for (const auto& table : tables) {
      out += table + ":\n";
      each_row("SELECT * FROM [" + table + "] ORDER BY rowid", [&](sqlite3_stmt* s) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const auto* text = sqlite3_column_text(s, i);
          out += text ? reinterpret_cast<const char*>(text) : "<null>";
          out += '|';
        }
        out += '\n';
      });
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(BatchTimeoutTest, SlowHookPastTheTimeoutLeavesTheDatabaseAsItWas) {
  auto settings = app_->Settings()->Clone();
  settings->Batch.Enabled = true;
  settings->Batch.Timeout = 1;
  app_->SetSettings(settings);
  // The second sub-request sleeps past the timeout after its record was written.
  app_->OnRecordCreateRequest({"comments"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    auto r = e.Next();
    if (e.record->GetString("message") == "slow")
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return r;
  });
  auto router = NewRouter(*app_);
  auto handler = *router->BuildMux();
  const std::string before = Snapshot();
  ASSERT_NE(before.find("comments:"), std::string::npos);

  const std::string comment = R"("url":"/api/collections/comments/records","body":{"post":")" +
                              RecordId("p1") + R"(","message":)";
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
