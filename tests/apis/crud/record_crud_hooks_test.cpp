// The request hooks of the record API, in process: the application's router (the real chain) on
// the seeded data of crud_fixture.h, with handlers bound by the tests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "apis/record_crud.h"
#include "apis/router.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "support/crud_fixture.h"
#include "support/test_support.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;
using test::RecordId;

// Runs record requests through the application's router and checks how far bound hooks and
// finalizers can steer them. Build takes the hooks already bound, lets a test add routes, and sets
// handler_, which Call needs. A hook that calls e.Next() hands its changed event on; one that
// fails or answers itself keeps the default action from running. Finalizers, passed to
// RecordCreate and RecordDelete, come after both and can no longer alter the answer.
class RecordHooksTest : public test::SeededAppTest<test::CrudData> {
 protected:

  // Builds the dispatcher: hooks and routes are bound before.
  void Build(const std::function<void(AppRouter&)>& extra = nullptr) {
    router_ = NewRouter(*app_);
    // Extra routes go in between creating the router and building the handler, so the handler
    // knows them.
    if (extra) extra(*router_);
    handler_ = *router_->BuildMux();
  }

  RecordingWriter Call(std::string method, std::string target, const std::string& who = "",
                       std::string body = {}) {
    std::vector<http::Headers::Field> headers;
    // The name selects a seeded token, and an unknown one throws. With no name the request carries
    // no Authorization header and is anonymous.
    if (!who.empty()) headers.push_back({"Authorization", data_->Tokens().at(who)});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return router::test::Serve(handler_, std::move(method), std::move(target), std::move(body),
                               std::move(headers));
  }

  int64_t Count(const std::string& collection) { return *app_->CountRecords(collection); }

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

const std::string kPosts = "/api/collections/posts/records";

TEST_F(RecordHooksTest, HooksChangeTheRecordAnswerThemselvesOrFail) {
  app_->OnRecordCreateRequest({"posts"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    const std::string title = e.record->GetString("title");
    if (title == "refuse") return Fail(e.BadRequestError("Refused by the hook."));
    // A plain failure carries no API error, so the client gets status 400 with a general message,
    // and the text given here does not reach it. The message of BadRequestError above does.
    if (title == "plain failure") return Fail("a plain failure");
    if (title == "answer") return e.JSON(202, json::object{{"answered", "by the hook"}});
    // Set before e.Next(), so the suffix is stored as well as answered: "hello" becomes "hello
    // (checked)" in both.
    e.record->Set("title", json::value(title + " (checked)"));
    return e.Next();
  });
  // Bound for comments only: posts never see it, and their chain still reaches its end.
  app_->OnRecordCreateRequest({"comments"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    return Fail(e.BadRequestError("Comments are closed."));
  });
  Build();

  auto body = [](const std::string& title) {
    return R"({"title":")" + title + R"(","owner":")" + test::MemberId("ann") + R"("})";
  };
  // Four creates follow, and the count grows by 1: only "hello" gets past the hook to be saved.
  const int64_t before = Count("posts");
  auto changed = Call("POST", kPosts, "ann", body("hello"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body).at("title"), "hello (checked)");
  // Reads the record back by the id in the answer, to show that the changed title was saved and
  // not just shown.
  auto stored = app_->FindRecordById("posts", json::parse(changed.body).at("id").as_string());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->GetString("title"), "hello (checked)");

  auto refused = Call("POST", kPosts, "ann", body("refuse"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"data\":{},\"message\":\"Refused by the hook.\",\"status\":400}\n");
  auto failed = Call("POST", kPosts, "ann", body("plain failure"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your "
            "request.\",\"status\":400}\n");
  auto answered = Call("POST", kPosts, "ann", body("answer"));
  EXPECT_EQ(answered.status, 202);
  EXPECT_EQ(answered.body, "{\"answered\":\"by the hook\"}\n");
  EXPECT_EQ(Count("posts"), before + 1);

  auto comment = Call("POST", "/api/collections/comments/records", "ann",
                      R"({"message":"m","post":")" + RecordId("p1") + R"("})");
  EXPECT_EQ(comment.status, 400);
  EXPECT_EQ(comment.body, "{\"data\":{},\"message\":\"Comments are closed.\",\"status\":400}\n");
}

TEST_F(RecordHooksTest, ListAndViewHooksSeeTheRecordsAndEnrichHooksRunForEachOne) {
  // Trimming the event's records shortens the page but not the total, which still says 3 for a
  // page of one item.
  app_->OnRecordsListRequest({"posts"}).BindFunc([](core::RecordsListRequestEvent& e) {
    // Only the first record is answered.
    if (e.records.size() > 1) e.records.resize(1);
    return e.Next();
  });
  std::vector<std::string> enriched;
  app_->OnRecordEnrich({"posts"}).BindFunc([&enriched](core::RecordEnrichEvent& e) -> Result<> {
    enriched.push_back(e.record->Id);
    // Calling e.Next() first matters here: the default enriching has run by the time the field is
    // hidden, so the expanded owner is present in the answer and "body" is not.
    auto r = e.Next();
    // After the default enriching: the expansion is there, the field can still be hidden.
    e.record->Hide({"body"});
    return r;
  });
  app_->OnRecordViewRequest({"posts"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    // Answers p3 without going on, so its view is an empty 204, while other posts take the usual
    // path.
    if (e.record->Id == RecordId("p3")) return e.NoContent(204);
    return e.Next();
  });
  Build();

  // Sorting by id makes p1 the first record, and so the one the list hook keeps.
  auto list = Call("GET", kPosts + "?sort=id&expand=owner", "ann");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value page = json::parse(list.body);
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  EXPECT_EQ(page.at("totalItems"), 3);
  const json::object& first = page.at("items").at(0).as_object();
  EXPECT_EQ(first.at("id").as_string(), RecordId("p1"));
  EXPECT_FALSE(first.contains("body"));
  EXPECT_EQ(first.at("expand").at("owner").at("id").as_string(), test::MemberId("ann"));
  // Just one entry, although three posts matched: the list hook cuts the records before they are
  // enriched, so the dropped ones cost no enriching.
  EXPECT_EQ(enriched, std::vector<std::string>{RecordId("p1")});

  EXPECT_EQ(Call("GET", kPosts + "/" + RecordId("p3")).status, 204);
  auto view = Call("GET", kPosts + "/" + RecordId("p1"));
  EXPECT_EQ(view.status, 200);
  EXPECT_FALSE(json::parse(view.body).as_object().contains("body"));
}

TEST_F(RecordHooksTest, FinalizersRunOnceAfterTheAnswerOrAfterAHookThatAnswered) {
  std::vector<std::string> finalized;
  bool fail = false;
  // Both the list and the flag are captured by reference, so the test can make the finalizer fail
  // later without building the routes again. The message is recorded before the flag is looked at,
  // so failing runs are counted too.
  auto finalizer = [&](const std::shared_ptr<core::Record>& record) -> Result<> {
    finalized.push_back(record->GetString("message"));
    if (fail) return Fail("finalizer failure");
    return {};
  };
  app_->OnRecordCreateRequest({"comments"}).BindFunc([](core::RecordRequestEvent& e) -> Result<> {
    // Answers without e.Next(), so no comment is saved, but the finalizer still runs and notes
    // "hooked".
    if (e.record->GetString("message") == "hooked") return e.NoContent(204);
    return e.Next();
  });
  // The routes use the same handler factories as the record API, here given a finalizer, and sit
  // under a test path beside the regular ones.
  Build([&](AppRouter& r) {
    r.POST("/test/comments/{collection}", RecordCreate(finalizer));
    r.DELETE("/test/comments/{collection}/{id}", RecordDelete(finalizer));
  });

  auto post = [&](const std::string& message) {
    return Call("POST", "/test/comments/comments", "ann",
                R"({"message":")" + message + R"(","post":")" + RecordId("p1") + R"("})");
  };
  EXPECT_EQ(post("saved").status, 200);
  EXPECT_EQ(post("hooked").status, 204);
  // One entry for each request shows that the finalizer ran once in both cases, whether the
  // default action or the hook gave the answer.
  EXPECT_EQ(finalized, (std::vector<std::string>{"saved", "hooked"}));

  fail = true;
  auto failed = post("late failure");
  EXPECT_EQ(failed.status, 200);  // the answer was written before the finalizer ran
  EXPECT_EQ(finalized.back(), "late failure");

  // Cleared so that the next check sees the delete alone. The flag is still set, so this finalizer
  // fails as well, and the 204 stands all the same.
  finalized.clear();
  auto removed = Call("DELETE", "/test/comments/comments/" + RecordId("c3"), "ann");
  EXPECT_EQ(removed.status, 204);
  // The deleted record is still readable in the finalizer: it gives the message of c3, "third",
  // though the row is gone from the database.
  EXPECT_EQ(finalized, std::vector<std::string>{"third"});
  EXPECT_FALSE(app_->FindRecordById("comments", RecordId("c3")));
}

}  // namespace
}  // namespace kd::apis
