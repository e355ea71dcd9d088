// The sign-in API in process: the application's router (the real chain) on the seeded data of
// auth_fixture.h, with hooks and a stand-in second sign-in method bound by the tests; and the
// companions of auth records (origins, MFAs) at the level of the application.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "apis/record_auth_response.h"
#include "apis/router.h"
#include "core/auth/auth_origin.h"
#include "core/auth/mfa.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/builder.h"
#include "support/auth_fixture.h"
#include "support/test_support.h"
#include "tools/router/router_test_support.h"
#include "tools/validation/validation.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;
using test::AuthId;

// Drives password sign-ins and a test-only "otp" route through the application's router, then
// counts the MFA and origin records they leave behind. A test changes collections and binds hooks,
// calls Build, and only then uses Call or SignIn, because handler_ is empty until Build has run.
// In the guarded collection a first method answers 401 with an mfaId, and a second method that
// carries this id gets the token. In members a sign-in records the device as an origin and may
// send an alert. The last two tests need no router and work on the application directly.
class RecordAuthTest : public test::SeededAppTest<test::AuthData> {
 protected:

  // Builds the dispatcher with POST /test/otp/{collection}/{id}: a sign-in of that record by
  // the method "otp" without a one-time password, so that the MFA step is seen on its own.
  // Hooks are bound before.
  void Build() {
    router_ = NewRouter(*app_);
    router_->POST("/test/otp/{collection}/{id}", [](core::RequestEvent& e) -> Result<> {
      auto record = e.app.FindRecordById(e.Request->PathValue("collection"),
                                         e.Request->PathValue("id"));
      // A failed lookup is answered as not found, so a wrong id in a test shows up as an error
      // instead of a sign-in.
      if (!record) return Fail(e.NotFoundError());
      return RecordAuthResponse(e, *record, kAuthMethodOTP);
    });
    handler_ = *router_->BuildMux();
  }

  RecordingWriter Call(std::string method, std::string target, std::string body = {},
                       const std::string& user_agent = "test-agent") {
    std::vector<http::Headers::Field> headers{{"User-Agent", user_agent}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return router::test::Serve(handler_, std::move(method), std::move(target), std::move(body),
                               std::move(headers));
  }

  RecordingWriter SignIn(const std::string& collection, const std::string& name,
                         const std::string& query = "", const std::string& user_agent = "agent") {
    return Call("POST", "/api/collections/" + collection + "/auth-with-password" + query,
                R"({"identity":")" + name + R"(@example.com","password":")" + name +
                    R"(-password-1"})",
                user_agent);
  }

  // A record that cannot be found also counts as 0. The default collection is the one with MFA,
  // while Origins below defaults to members.
  size_t MFAs(const std::string& name, const std::string& collection = "guarded") {
    auto record = app_->FindRecordById(collection, AuthId(name));
    return record ? core::FindAllMFAsByRecord(*app_, **record)->size() : 0;
  }
  size_t Origins(const std::string& name, const std::string& collection = "members") {
    auto record = app_->FindRecordById(collection, AuthId(name));
    return record ? core::FindAllAuthOriginsByRecord(*app_, **record)->size() : 0;
  }

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

// Throws when the body has no mfaId or it is not a string, so callers assert the 401 first.
std::string MFAIdOf(const RecordingWriter& w) {
  return std::string(json::parse(w.body).at("mfaId").as_string());
}

TEST_F(RecordAuthTest, MFACompletesWithASecondMethodInEitherOrder) {
  Build();
  auto first = SignIn("guarded", "gil");
  ASSERT_EQ(first.status, 401) << first.body;
  // The id ties the two steps together: it goes back in the query of the second sign-in, which
  // must use another method than the first.
  const std::string mfa_id = MFAIdOf(first);
  EXPECT_EQ(MFAs("gil"), 1u);
  auto second = Call("POST", "/test/otp/guarded/" + AuthId("gil") + "?mfaId=" + mfa_id);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(json::parse(second.body).as_object().contains("token"));
  // Completing the sign-in deletes the MFA record, and this is what makes the replay below fail
  // with 400 although its id was valid a moment ago.
  EXPECT_EQ(MFAs("gil"), 0u);
  // A consumed session cannot be used again.
  auto replay = Call("POST", "/test/otp/guarded/" + AuthId("gil") + "?mfaId=" + mfa_id);
  EXPECT_EQ(replay.status, 400);

  // The same exchange with the methods swapped, for another record so that nothing is left over
  // from gil: "otp" opens the session and the password closes it.
  auto otp_first = Call("POST", "/test/otp/guarded/" + AuthId("gus"));
  ASSERT_EQ(otp_first.status, 401) << otp_first.body;
  auto password_second = SignIn("guarded", "gus", "?mfaId=" + MFAIdOf(otp_first));
  EXPECT_EQ(password_second.status, 200) << password_second.body;
  EXPECT_EQ(MFAs("gus"), 0u);
}

TEST_F(RecordAuthTest, MFARuleDecidesWhoNeedsASecondFactor) {
  auto guarded = *app_->FindCollectionByNameOrId("guarded");
  // The rule is a filter on the record that signs in. It matches gil, who gets 401 and needs a
  // second method, and not gus, who gets his token from the password alone.
  guarded->Auth.MFA.Rule = "id = '" + AuthId("gil") + "'";
  ASSERT_TRUE(app_->Save(guarded));
  Build();
  EXPECT_EQ(SignIn("guarded", "gil").status, 401);
  EXPECT_EQ(SignIn("guarded", "gus").status, 200);
}

TEST_F(RecordAuthTest, LoginAlertGoesOutForNewDevicesOfKnownRecords) {
  int alerts = 0;
  bool fail_alert = false;
  // The handler never calls e.Next(), so it stands in for the sending itself, and its result is
  // what the sign-in sees as the outcome of the mail. It captures both locals by reference, which
  // lets the test switch failure on and off after Build.
  app_->OnMailerRecordAuthAlertSend().BindFunc([&](core::MailerRecordEvent& e) -> Result<> {
    EXPECT_EQ(e.record->Id, AuthId("ann"));
    ++alerts;
    if (fail_alert) return Fail("mail server down");
    return Result<>{};  // taken as sent: no mail server in this test
  });
  Build();

  // Only the user agent varies between these sign-ins, so it is what makes a device new. Alerts
  // and origins go 0 and 1 for the laptop, 1 and 2 for the phone, and stay there when the phone
  // returns.
  ASSERT_EQ(SignIn("members", "ann", "", "laptop").status, 200);
  EXPECT_EQ(alerts, 0);  // the first sign-in of a record has nothing to compare with
  EXPECT_EQ(Origins("ann"), 1u);
  ASSERT_EQ(SignIn("members", "ann", "", "phone").status, 200);
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(Origins("ann"), 2u);
  ASSERT_EQ(SignIn("members", "ann", "", "phone").status, 200);
  EXPECT_EQ(alerts, 1);

  // A failed alert fails no sign-in, and the device is not remembered, so it is alerted again.
  fail_alert = true;
  // The alert is attempted and counted, then fails: alerts rise to 3 only with the next tablet
  // sign-in, and origins stay at 2 until that one succeeds.
  ASSERT_EQ(SignIn("members", "ann", "", "tablet").status, 200);
  EXPECT_EQ(alerts, 2);
  EXPECT_EQ(Origins("ann"), 2u);
  fail_alert = false;
  ASSERT_EQ(SignIn("members", "ann", "", "tablet").status, 200);
  EXPECT_EQ(alerts, 3);
  EXPECT_EQ(Origins("ann"), 3u);

  // With the alert off, devices are neither alerted nor recorded.
  auto members = *app_->FindCollectionByNameOrId("members");
  // The change is saved after Build and still takes effect, so the sign-in reads the collection's
  // current options rather than those from when the router was built.
  members->Auth.AuthAlert.Enabled = false;
  ASSERT_TRUE(app_->Save(members));
  ASSERT_EQ(SignIn("members", "ann", "", "desktop").status, 200);
  EXPECT_EQ(alerts, 3);
  EXPECT_EQ(Origins("ann"), 3u);
}

TEST_F(RecordAuthTest, HooksFindTheRecordChangeTheAnswerOrAnswerThemselves) {
  // A custom lookup: "ann-alias" names ann.
  app_->OnRecordAuthWithPasswordRequest({"members"})
      .BindFunc([](core::RecordAuthWithPasswordRequestEvent& e) -> Result<> {
        if (e.identity == "ann-alias") {
          // The default lookup found nobody for the alias, yet the request still reaches the hook
          // with an empty record. Filling it in before e.Next() lets the rest of the chain go on
          // as if ann had been found.
          EXPECT_FALSE(e.record);
          e.record = *e.app.FindRecordById("members", AuthId("ann"));
        }
        return e.Next();
      });
  std::string seen_method;
  app_->OnRecordAuthRequest().BindFunc([&](core::RecordAuthRequestEvent& e) -> Result<> {
    seen_method = e.auth_method;
    EXPECT_FALSE(e.token.empty());
    // Answering without e.Next() ends the chain here: bob gets this 202 and body in place of the
    // usual answer, although a token had already been made.
    if (e.record->Id == AuthId("bob")) return e.JSON(202, json::object{{"answered", "by a hook"}});
    // The value set here comes out as the "meta" member of the answer, ahead of "record".
    e.meta = json::value(json::object{{"provider", "test"}});
    return e.Next();
  });
  Build();

  auto alias = Call("POST", "/api/collections/members/auth-with-password",
                    R"({"identity":"ann-alias","password":"ann-password-1"})");
  ASSERT_EQ(alias.status, 200) << alias.body;
  EXPECT_TRUE(alias.body.starts_with(R"({"meta":{"provider":"test"},"record":{)")) << alias.body;
  EXPECT_EQ(seen_method, "password");
  // The hook chooses the record but does not vouch for it: the password is checked after the hook,
  // against ann, so bob's password is refused.
  auto wrong = Call("POST", "/api/collections/members/auth-with-password",
                    R"({"identity":"ann-alias","password":"bob-password-1"})");
  EXPECT_EQ(wrong.status, 400);

  auto answered = SignIn("members", "bob");
  EXPECT_EQ(answered.status, 202);
  EXPECT_EQ(answered.body, "{\"answered\":\"by a hook\"}\n");
  EXPECT_EQ(Origins("bob"), 0u);  // the final step, with its alert, never ran
}

TEST_F(RecordAuthTest, RecordReferencesAreCheckedAndFollowTheirRecords) {
  // Returns an unsaved origin. The fingerprint contains both references, so the origins of ann and
  // bob differ in it.
  auto origin_for = [&](const std::string& collection_ref, const std::string& record_ref) {
    auto origin = core::NewAuthOrigin(*app_);
    origin->SetCollectionRef(collection_ref);
    origin->SetRecordRef(record_ref);
    origin->SetFingerprint("fp-" + collection_ref + record_ref);
    return origin;
  };
  // Turns the outcome of a save into one comparable string: "saved", the code of the validation
  // error under the key, or the plain message when the error is of another kind or lacks that key.
  // The message then shows up in the failed comparison.
  auto code_at = [&](const core::AuthOriginPtr& origin, const std::string& key) -> std::string {
    auto r = app_->Save(origin);
    if (r) return "saved";
    const auto* errors = r.error().As<validation::Errors>();
    if (!errors || !errors->entries.contains(key)) return r.error().Message();
    return std::get<validation::FieldError>(errors->entries.at(key)).code;
  };
  const auto& ids = data_->CollectionIds();
  // The three refusals go from the outside in: a collection that does not exist, one that exists
  // but is of the wrong type for sign-ins, and a proper one that has no such record.
  EXPECT_EQ(code_at(origin_for("nope", AuthId("ann")), "collectionRef"),
            "validation_invalid_collection_id");
  EXPECT_EQ(code_at(origin_for(ids.at("notes"), AuthId("ann")), "collectionRef"),
            "validation_invalid_collection_type");
  EXPECT_EQ(code_at(origin_for(ids.at("members"), AuthId("zed")), "recordRef"),
            "validation_invalid_record");
  EXPECT_EQ(code_at(origin_for(ids.at("members"), AuthId("ann")), ""), "saved");
  EXPECT_EQ(code_at(origin_for(ids.at("members"), AuthId("bob")), ""), "saved");

  // A typed model holds only records of its own collection.
  auto misplaced = std::make_shared<core::AuthOrigin>();
  // The record comes from members, so the save is refused before any of the model's fields matter.
  misplaced->SetProxyRecord(*app_->FindRecordById("members", AuthId("ann")));
  EXPECT_EQ(app_->Save(misplaced).error().Message(), "missing or invalid AuthOrigin ProxyRecord");

  // With this MFA, ann has one origin and one MFA and bob has one origin, which are the counts the
  // deletions below start from.
  auto mfa = core::NewMFA(*app_);
  mfa->SetCollectionRef(ids.at("members"));
  mfa->SetRecordRef(AuthId("ann"));
  mfa->SetMethod("password");
  ASSERT_TRUE(app_->Save(mfa));

  // Deleting a record takes its companions along; deleting its collection takes the rest.
  ASSERT_TRUE(app_->Delete(*app_->FindRecordById("members", AuthId("ann"))));
  EXPECT_EQ(Origins("bob"), 1u);
  // Origins drop from 2 to 1 and MFAs from 1 to 0 with ann; bob's origin goes only when the whole
  // collection does.
  EXPECT_EQ(*app_->CountRecords("_authOrigins"), 1);
  EXPECT_EQ(*app_->CountRecords("_mfas"), 0);
  ASSERT_TRUE(app_->Delete(*app_->FindCollectionByNameOrId("members")));
  EXPECT_EQ(*app_->CountRecords("_authOrigins"), 0);
}

TEST_F(RecordAuthTest, ExpiredMFAsAreCleanedUp) {
  const auto& ids = data_->CollectionIds();
  std::vector<core::MFAPtr> mfas;
  for (const char* name : {"gil", "gus"}) {
    auto mfa = core::NewMFA(*app_);
    mfa->SetCollectionRef(ids.at("guarded"));
    mfa->SetRecordRef(AuthId(name));
    mfa->SetMethod("password");
    ASSERT_TRUE(app_->Save(mfa));
    mfas.push_back(mfa);
  }
  // Backdates gil's MFA by SQL, past the model, so that the test need not wait for it to expire.
  // The one of gus keeps its fresh time and must survive the cleanup.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "UPDATE _mfas SET created = '2020-01-01 00:00:00.000Z' WHERE id = '" + mfas[0]->Id() + "'"));
  // Both are read again from the database, because the objects in the vector were saved before the
  // update and still hold the old time.
  EXPECT_TRUE((*core::FindMFAById(*app_, mfas[0]->Id()))->HasExpired(std::chrono::seconds(1800)));
  EXPECT_FALSE((*core::FindMFAById(*app_, mfas[1]->Id()))->HasExpired(std::chrono::seconds(1800)));
  ASSERT_TRUE(core::DeleteExpiredMFAs(*app_));
  EXPECT_FALSE(core::FindMFAById(*app_, mfas[0]->Id()));
  EXPECT_TRUE(core::FindMFAById(*app_, mfas[1]->Id()));
}

}  // namespace
}  // namespace kd::apis
