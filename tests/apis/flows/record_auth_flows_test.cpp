// The account flows in process: the application's router (the real chain) on the seeded data of
// auth_fixture.h, the mails caught at their hooks (the token read from the mail's meta, or made
// from the mailed record the way the mail makes it).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "apis/resend_guard.h"
#include "apis/router.h"
#include "core/collections/collection.h"
#include "core/fields/field_password.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/records/record_tokens.h"
#include "dbx/builder.h"
#include "support/auth_fixture.h"
#include "support/test_support.h"
#include "tools/router/router_test_support.h"
#include "tools/security/jwt.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;
using test::AuthId;

// One account mail as MailBox recorded it, whether the send was then let through or made to fail.
struct Mail {
  std::string kind;  // "verification", "passwordReset" or "emailChange"
  std::string record_id;
  // The requested new address for an e-mail change, otherwise the record's own.
  std::string to;
  std::string token;
};

// The account mails as their hooks see them. A failing mail server is played by fail.
class MailBox {
 public:
  // The hooks keep a pointer to this box, so it must stay at one address for as long as mails can
  // be sent; the fixture holds it by unique_ptr.
  explicit MailBox(const core::App& app) {
    Catch(app.OnMailerRecordVerificationSend(), core::kTokenTypeVerification);
    Catch(app.OnMailerRecordPasswordResetSend(), core::kTokenTypePasswordReset);
    Catch(app.OnMailerRecordEmailChangeSend(), core::kTokenTypeEmailChange);
  }

  // Hands out a copy made under the lock, so a test can read it while a mail on another thread is
  // being added.
  std::vector<Mail> Mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }
  size_t Count() const { return Mails().size(); }
  // The mails sent (attempted) so far, once there are n of them.
  bool WaitForCount(size_t n) const {
    // At least n, not exactly n, so a further mail arriving between two polls cannot make the wait
    // miss. Tests that need the exact number compare Count afterwards.
    return test::WaitFor([&] { return Count() >= n; });
  }
  // Empty when no mail was recorded yet, so tests wait for the mail first.
  std::string LastToken() const {
    auto mails = Mails();
    return mails.empty() ? "" : mails.back().token;
  }
  // Holds for the mails sent from now on, until it is changed again. A failing mail is still
  // recorded and counted.
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  void Catch(hook::TaggedHook<core::MailerRecordEvent> hook, std::string kind) {
    hook.BindFunc([this, kind](core::MailerRecordEvent& e) -> Result<> {
      Mail mail{kind, e.record->Id, e.record->Email(), ""};
      // Only an e-mail change carries a new address. It has to be taken before the token is made,
      // because the last branch below signs mail.to into the token.
      if (auto it = e.meta.find("newEmail"); it != e.meta.end()) {
        mail.to = std::any_cast<std::string>(it->second);
      }
      // A token in the meta is the one that was mailed and wins. Without it an equivalent one is
      // made from the record, by the kind this hook was bound for.
      if (auto it = e.meta.find("token"); it != e.meta.end()) {
        mail.token = std::any_cast<std::string>(it->second);
      } else if (kind == core::kTokenTypeVerification) {
        mail.token = *e.record->NewVerificationToken();
      } else if (kind == core::kTokenTypePasswordReset) {
        mail.token = *e.record->NewPasswordResetToken();
      } else {
        mail.token = *e.record->NewEmailChangeToken(mail.to);
      }
      bool fail = false;
      {
        // The mail is added and the flag read under one lock. Making the token stays outside it,
        // so the lock is held briefly.
        std::lock_guard lock(mu_);
        mails_.push_back(mail);
        fail = fail_;
      }
      // Caught here: nothing leaves the process.
      if (fail) return kd::Fail("mail server down");
      // Reports success without calling Next, which is what keeps the steps that would really send
      // the mail from running.
      return {};
    });
  }

  mutable std::mutex mu_;
  std::vector<Mail> mails_;  // guarded by mu_
  bool fail_ = false;        // guarded by mu_
};

// Each test starts on freshly seeded accounts with the mailbox already bound. Build makes the
// handler and must come before the first request; tests that change a collection or bind hooks do
// that first. Post and SignIn then send requests in process, and Find reads a record to check what
// they did.
class RecordAuthFlowsTest : public test::SeededAppTest<test::AuthData> {
 protected:
  void SetUp() override {
    SeededAppTest::SetUp();
    mailbox_ = std::make_unique<MailBox>(*app_);
  }

  // Only the handler is kept; the router pointer is a temporary that goes at the end of the
  // statement.
  void Build() { handler_ = *NewRouter(*app_)->BuildMux(); }

  // Sends the body as JSON and puts a non-empty token in the Authorization header as it is, with
  // no scheme before it.
  RecordingWriter Post(const std::string& collection, const std::string& action,
                       const json::object& body, const std::string& token = "") {
    std::vector<http::Headers::Field> headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.push_back({"Authorization", token});
    return router::test::Serve(handler_, "POST", "/api/collections/" + collection + "/" + action,
                               json::serialize(body), std::move(headers));
  }

  RecordingWriter SignIn(const std::string& collection, const std::string& identity,
                         const std::string& password) {
    return Post(collection, "auth-with-password", {{"identity", identity}, {"password", password}});
  }

  // Looks the record up on each call, so it shows the state after the latest request. The result
  // is dereferenced unchecked: the name must be seeded in that collection.
  core::RecordPtr Find(const std::string& collection, const std::string& name) {
    return *app_->FindRecordById(collection, AuthId(name));
  }

  // A verification token of the record that expired a day ago, signed as the record would sign it.
  std::string ExpiredVerificationToken(const core::Record& record) {
    const auto& collection = *record.Collection();
    // Issued 24 hours ago with a life of 60 seconds. Claims and signing key are those of a good
    // token, so its age is the only ground for refusing it.
    return *security::NewJWT({{"type", core::kTokenTypeVerification},
                              {"id", record.Id},
                              {"collectionId", collection.Id},
                              {"email", record.Email()}},
                             record.TokenKey() + collection.Auth.VerificationToken.Secret,
                             std::chrono::seconds(60),
                             std::chrono::system_clock::now() - std::chrono::hours(24));
  }

  std::unique_ptr<MailBox> mailbox_;
  router::Handler handler_;
};

// A body that is no JSON, an empty one included, gives a null value instead of throwing, so a test
// fails on its comparison.
json::value Body(const RecordingWriter& w) {
  boost::system::error_code ec;
  auto v = json::parse(w.body, ec);
  return ec ? json::value() : v;
}

std::string Message(const RecordingWriter& w) {
  auto v = Body(w);
  // Falls back to the raw body, so a failed comparison shows what was really answered.
  if (!v.is_object() || !v.as_object().contains("message")) return w.body;
  return std::string(v.at("message").as_string());
}

// The code of the field error at key, or the answer's message when there is none.
std::string CodeAt(const RecordingWriter& w, const std::string& key) {
  auto v = Body(w);
  if (v.is_object()) {
    // Looks for data.<key>.code, checking each level, since errors without field details have no
    // entry there. An entry that is found must have a code: at throws otherwise.
    if (const auto* data = v.as_object().if_contains("data"); data && data->is_object()) {
      if (const auto* entry = data->as_object().if_contains(key)) {
        return std::string(entry->at("code").as_string());
      }
    }
  }
  return Message(w);
}

// The general message of answers that carry field errors. The tests use it to tell those from
// errors that consist of a message alone.
constexpr char kValidationFailed[] = "An error occurred while validating the submitted data.";

// One refused request per case, going through collection, body and sign-in checks. Cases without a
// key expect an error with a message alone; the others expect the general message plus a code at
// the field.
TEST_F(RecordAuthFlowsTest, EveryRouteChecksItsCollectionAndBody) {
  Build();
  // 250 letters and the 12 characters of "@example.com" make 262: a well-formed address refused
  // for its length alone.
  const std::string long_email = std::string(250, 'a') + "@example.com";
  struct Case {
    const char* name;
    std::string collection;
    std::string action;
    json::object body;
    int status;
    std::string key;       // the field whose error code is expected; empty: the message
    std::string expected;  // the code or the message
  };
  // clang-format off
  const Case cases[] = {
      {"unknown collection (the rate limit resolves it first)", "nope", "request-verification",
       {{"email", "ann@example.com"}}, 404, "", "Missing or invalid collection context."},
      {"base collection", "notes", "confirm-password-reset", {}, 404, "",
       "Missing or invalid auth collection context."},
      {"no e-mail", "members", "request-verification", {}, 400, "email", "validation_required"},
      {"not an e-mail", "members", "request-password-reset", {{"email", "ann"}}, 400, "email",
       "validation_is_email"},
      {"too long an e-mail", "members", "request-verification", {{"email", long_email}}, 400,
       "email", "validation_length_out_of_range"},
      {"a number for the e-mail", "members", "request-verification", {{"email", 5}}, 400, "",
       "An error occurred while loading the submitted data."},
      {"superusers are verified", "_superusers", "request-verification",
       {{"email", "root@example.com"}}, 400, "", "All superusers are verified by default."},
      {"superusers confirm nothing", "_superusers", "confirm-verification", {{"token", "x"}}, 400,
       "", "All superusers are verified by default."},
      {"superusers change e-mails directly", "_superusers", "confirm-email-change",
       {{"token", "x"}, {"password", "y"}}, 400, "",
       "All superusers can change their emails directly."},
      {"password auth off", "locked", "request-password-reset", {{"email", "lou@example.com"}}, 400,
       "", "The collection is not configured to allow password authentication."},
      {"no token", "members", "confirm-verification", {}, 400, "token", "validation_required"},
      {"no reset token", "members", "confirm-password-reset",
       {{"password", "new-password-1"}, {"passwordConfirm", "new-password-1"}}, 400, "token",
       "validation_required"},
      {"confirmation differs", "members", "confirm-password-reset",
       {{"token", "x"}, {"password", "new-password-1"}, {"passwordConfirm", "new-password-2"}},
       400, "passwordConfirm", "validation_values_mismatch"},
      {"no password", "members", "confirm-email-change", {{"token", "x"}}, 400, "password",
       "validation_required"},
      {"e-mail change without a sign-in", "members", "request-email-change",
       {{"newEmail", "new@example.com"}}, 401, "",
       "The request requires valid record authorization token."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(c.collection, c.action, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.key.empty()) {
      EXPECT_EQ(Message(w), c.expected);
    } else {
      EXPECT_EQ(Message(w), kValidationFailed);
      EXPECT_EQ(CodeAt(w, c.key), c.expected) << w.body;
    }
  }
  // None of the refused requests may have reached the mailer.
  EXPECT_EQ(mailbox_->Count(), 0u);
}

// Follows one account from request to confirmation. The answer to a request is 204 in every case,
// so only the mailbox and the resend guard show what really happened.
TEST_F(RecordAuthFlowsTest, VerificationMailsOnceAndConfirmsTheRecord) {
  Build();
  // Unknown and verified addresses answer as known ones do, and get nothing.
  EXPECT_EQ(Post("members", "request-verification", {{"email", "nobody@example.com"}}).status, 204);
  EXPECT_EQ(Post("vips", "request-verification", {{"email", "val@example.com"}}).status, 204);

  // The e-mail index of members ignores case.
  auto requested = Post("members", "request-verification", {{"email", "ANN@example.com"}});
  ASSERT_EQ(requested.status, 204) << requested.body;
  EXPECT_TRUE(requested.body.empty());
  ASSERT_TRUE(mailbox_->WaitForCount(1));
  // Copied now because a second mail follows; this first token is the one confirmed further down.
  const Mail mail = mailbox_->Mails().at(0);
  EXPECT_EQ(mail.kind, core::kTokenTypeVerification);
  EXPECT_EQ(mail.to, "ann@example.com");
  const std::string guard = VerificationGuardKey(*Find("members", "ann"));
  // The key is the prefix, the collection id and the record id, joined without a separator.
  EXPECT_EQ(guard,
            "@limitVerificationEmail_" + data_->CollectionIds().at("members") + AuthId("ann"));
  // The guard may be set only after the mail was recorded. Without this wait the next request
  // could overtake it and send a second mail.
  ASSERT_TRUE(test::WaitFor([&] { return HasResendGuard(*app_, guard); }));

  // Within the guard time a request sends nothing; once it is over, one more goes out.
  EXPECT_EQ(Post("members", "request-verification", {{"email", "ann@example.com"}}).status, 204);
  // That nothing is sent can only be seen by waiting a while: the poll has to run out its 300 ms
  // without a further mail.
  EXPECT_FALSE(
      test::WaitFor([&] { return mailbox_->Count() > 1; }, std::chrono::milliseconds(300)));
  // A guard of zero length replaces the running one, which ends the guard time without waiting for
  // it.
  SetResendGuard(*app_, guard, std::chrono::milliseconds(0));
  EXPECT_EQ(Post("members", "request-verification", {{"email", "ann@example.com"}}).status, 204);
  ASSERT_TRUE(mailbox_->WaitForCount(2));
  // The wait above is content with two or more; this rules out a third mail.
  EXPECT_EQ(mailbox_->Count(), 2u);

  // The second mail did not end the first token: it still confirms.
  auto confirmed = Post("members", "confirm-verification", {{"token", mail.token}});
  ASSERT_EQ(confirmed.status, 204) << confirmed.body;
  EXPECT_TRUE(Find("members", "ann")->Verified());
  // Confirming also takes the guard away, so what stops the mail below is that the record is
  // verified, not a guard left over.
  EXPECT_FALSE(app_->Store().Has(guard));
  // Twice is fine and changes nothing; a verified record is not mailed again.
  EXPECT_EQ(Post("members", "confirm-verification", {{"token", mail.token}}).status, 204);
  EXPECT_EQ(Post("members", "request-verification", {{"email", "ann@example.com"}}).status, 204);
  EXPECT_FALSE(
      test::WaitFor([&] { return mailbox_->Count() > 2; }, std::chrono::milliseconds(300)));

  // A failed send still guards the record: a failing mail server is not hammered.
  mailbox_->Fail(true);
  EXPECT_EQ(Post("members", "request-verification", {{"email", "bob@example.com"}}).status, 204);
  // Failed attempts count as well: this is the third mail, after ann's two.
  ASSERT_TRUE(mailbox_->WaitForCount(3));
  // Password resets do the opposite: there a failed send leaves no guard.
  EXPECT_TRUE(test::WaitFor(
      [&] { return HasResendGuard(*app_, VerificationGuardKey(*Find("members", "bob"))); }));
}

// Each token is wrong in one way, and the code tells which check refused it: first the claims,
// then kind, age and signature, then the collection, then the e-mail.
TEST_F(RecordAuthFlowsTest, VerificationTokensAreCheckedInOrder) {
  Build();
  auto ann = Find("members", "ann");
  auto uma = Find("vips", "uma");
  // Issued before the e-mail changed: the change renewed the token key.
  auto cat = Find("members", "cat");
  // Made before the address changes. The save below renews the key it was signed with, so the
  // signature no longer holds.
  const std::string stale = *cat->NewVerificationToken();
  cat->SetEmail("cat.new@example.com");
  ASSERT_TRUE(app_->Save(cat));
  // Changed beside the application, so the token key stays and the signature still holds.
  auto bob = Find("members", "bob");
  // Signed for the address bob has now; the update below then changes it in the table alone.
  const std::string moved = *bob->NewVerificationToken();
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "UPDATE members SET email = 'bob.moved@example.com' WHERE id = '" + AuthId("bob") + "'"));

  struct Case {
    const char* name;
    std::string token;
    std::string code;
  };
  // A file token is refused for its missing e-mail before anything else is looked at. The token of
  // uma is genuine, so it gets as far as the collection check and is refused there.
  const Case cases[] = {
      {"not a token", "not-a-token", "validation_invalid_token_claims"},
      {"a token without an e-mail", *ann->NewFileToken(), "validation_invalid_token_claims"},
      {"a token of another kind", *ann->NewPasswordResetToken(), "validation_invalid_token"},
      {"expired", ExpiredVerificationToken(*ann), "validation_invalid_token"},
      {"altered", *ann->NewVerificationToken() + "x", "validation_invalid_token"},
      {"issued before the e-mail changed", stale, "validation_invalid_token"},
      {"of another collection", *uma->NewVerificationToken(),
       "validation_token_collection_mismatch"},
      {"for an e-mail the record no longer has", moved, "validation_token_email_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post("members", "confirm-verification", {{"token", c.token}});
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(CodeAt(w, "token"), c.code) << w.body;
  }
  // Several of the refused tokens were ann's own, and none of them may have verified her.
  EXPECT_FALSE(Find("members", "ann")->Verified());
}

// Covers the guard after failed and successful sends, the refused confirmations, and what a
// completed reset does to the old password, the old session and the used token.
TEST_F(RecordAuthFlowsTest, PasswordResetSetsTheNewPasswordAndEndsEarlierTokens) {
  auto members = *app_->FindCollectionByNameOrId("members");
  // With a minimum of 12 the 8 characters of "short-pw" are too few, while the 16 of
  // "ann-new-password" pass.
  std::dynamic_pointer_cast<core::PasswordField>(members->Fields.GetByName("password"))->Min = 12;
  // Saved before Build, so all requests of the test meet the new minimum.
  ASSERT_TRUE(app_->Save(members));
  Build();

  EXPECT_EQ(Post("members", "request-password-reset", {{"email", "nobody@example.com"}}).status,
            204);
  // A failed send leaves no guard: the next request tries again.
  mailbox_->Fail(true);
  // The answer is 204 although the mail fails: the caller does not learn of it.
  EXPECT_EQ(Post("members", "request-password-reset", {{"email", "ann@example.com"}}).status, 204);
  ASSERT_TRUE(mailbox_->WaitForCount(1));
  // The failure switch is turned back only after the failed attempt was recorded; earlier, that
  // attempt could have gone through.
  mailbox_->Fail(false);
  const std::string guard = PasswordResetGuardKey(*Find("members", "ann"));
  // Waits to see that no guard turns up, as one could still be set shortly after the mail was
  // recorded.
  EXPECT_FALSE(
      test::WaitFor([&] { return HasResendGuard(*app_, guard); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(Post("members", "request-password-reset", {{"email", "ann@example.com"}}).status, 204);
  // Two attempts by now: the failed one and this one, which does set the guard.
  ASSERT_TRUE(mailbox_->WaitForCount(2));
  ASSERT_TRUE(test::WaitFor([&] { return HasResendGuard(*app_, guard); }));
  // Asked within the guard time, and still answered as if a mail went out.
  EXPECT_EQ(Post("members", "request-password-reset", {{"email", "ann@example.com"}}).status, 204);
  // Belongs to ann's successful mail. It is used in the first refused case below and again in the
  // reset that succeeds.
  const std::string token = mailbox_->LastToken();

  struct Case {
    const char* name;
    json::object body;
    std::string key;
    std::string code;
  };
  // The first case holds a good token, so its failure is the password's alone, and being refused
  // must not use the token up. The other two have a good password and fail on the token.
  const Case cases[] = {
      {"shorter than the field's minimum",
       {{"token", token}, {"password", "short-pw"}, {"passwordConfirm", "short-pw"}},
       "password",
       "validation_length_out_of_range"},
      {"a verification token",
       {{"token", *Find("members", "ann")->NewVerificationToken()},
        {"password", "ann-new-password"},
        {"passwordConfirm", "ann-new-password"}},
       "token",
       "validation_invalid_token"},
      {"a token of another collection",
       {{"token", *Find("vips", "uma")->NewPasswordResetToken()},
        {"password", "ann-new-password"},
        {"passwordConfirm", "ann-new-password"}},
       "token",
       "validation_token_collection_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post("members", "confirm-password-reset", c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(CodeAt(w, c.key), c.code) << w.body;
  }

  // A session from before the reset. It is shown to work first, so that the 401 after the reset
  // can be put down to the reset.
  const std::string old_session = data_->Tokens().at("ann");
  EXPECT_EQ(Post("members", "auth-refresh", {}, old_session).status, 200);
  // Kept in a variable because the very same body is sent a second time below.
  const json::object reset{
      {"token", token}, {"password", "ann-new-password"}, {"passwordConfirm", "ann-new-password"}};
  auto done = Post("members", "confirm-password-reset", reset);
  ASSERT_EQ(done.status, 204) << done.body;
  // A completed reset frees the address for a new request at once, without waiting for the guard
  // to run out.
  EXPECT_FALSE(app_->Store().Has(guard));
  // The mail reached ann's address, so it is verified too.
  EXPECT_TRUE(Find("members", "ann")->Verified());
  EXPECT_EQ(SignIn("members", "ann@example.com", "ann-new-password").status, 200);
  // The old password gives 400, a failed sign-in, while the old session below gives 401.
  EXPECT_EQ(SignIn("members", "ann@example.com", "ann-password-1").status, 400);
  EXPECT_EQ(Post("members", "auth-refresh", {}, old_session).status, 401);
  auto replay = Post("members", "confirm-password-reset", reset);
  // The token was good a moment ago; the password change ended it together with the old session.
  EXPECT_EQ(CodeAt(replay, "token"), "validation_invalid_token") << replay.body;

  // Superusers reset their passwords as everybody does.
  EXPECT_EQ(Post("_superusers", "request-password-reset", {{"email", "root@example.com"}}).status,
            204);
  // The third attempt after ann's failed and successful ones, so the last token is the
  // superuser's.
  ASSERT_TRUE(mailbox_->WaitForCount(3));
  auto root = Post("_superusers", "confirm-password-reset",
                   {{"token", mailbox_->LastToken()},
                    {"password", "root-new-password"},
                    {"passwordConfirm", "root-new-password"}});
  EXPECT_EQ(root.status, 204) << root.body;
  EXPECT_EQ(SignIn("_superusers", "root@example.com", "root-new-password").status, 200);
}

// Goes from the refused requests over the mail to the confirmation, and ends with an address that
// is taken between the two.
TEST_F(RecordAuthFlowsTest, EmailChangeMovesTheRecordToTheNewAddress) {
  Build();
  const std::string ann = data_->Tokens().at("ann");
  struct Case {
    const char* name;
    std::string collection;
    std::string new_email;
    std::string token;
    int status;
    std::string expected;  // code at "newEmail", or the message
  };
  // The first three cases fail on the address and give a code at newEmail. A members token is
  // refused at vips with 403, and a superuser gets a message alone.
  const Case cases[] = {
      {"the current address", "members", "ann@example.com", ann, 400, "validation_not_in_invalid"},
      {"another record's address", "members", "bob@example.com", ann, 400,
       "validation_invalid_new_email"},
      {"not an address", "members", "ann-new", ann, 400, "validation_is_email"},
      {"signed in elsewhere", "vips", "ann.new@example.com", ann, 403,
       "The request requires auth record from vips collection."},
      {"a superuser", "_superusers", "root.new@example.com", data_->Tokens().at("root"), 400,
       "All superusers can change their emails directly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(c.collection, "request-email-change", {{"newEmail", c.new_email}}, c.token);
    EXPECT_EQ(w.status, c.status) << w.body;
    // A 400 comes in two forms. With the general validation message the field's code is compared;
    // the superuser case is also a 400 but has its own message, so that message is compared.
    EXPECT_EQ(
        c.status == 400 && Message(w) == kValidationFailed ? CodeAt(w, "newEmail") : Message(w),
        c.expected);
  }
  EXPECT_EQ(mailbox_->Count(), 0u);

  // The mail is sent within the request: its failure is the answer.
  mailbox_->Fail(true);
  // Unlike the other two mails, this one can fail the request: the caller is signed in and is
  // told.
  auto failed = Post("members", "request-email-change", {{"newEmail", "ann.new@example.com"}}, ann);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(Message(failed), "Failed to request email change.");
  mailbox_->Fail(false);

  auto requested =
      Post("members", "request-email-change", {{"newEmail", "ann.new@example.com"}}, ann);
  ASSERT_EQ(requested.status, 204) << requested.body;
  // The failed attempt and the successful one. No wait is needed, since the mail is sent before
  // the answer.
  ASSERT_EQ(mailbox_->Count(), 2u);
  const Mail mail = mailbox_->Mails().back();
  // The mail goes to the address to be proved, not to the one the record still has.
  EXPECT_EQ(mail.to, "ann.new@example.com");
  EXPECT_EQ(mail.record_id, AuthId("ann"));

  struct Confirm {
    const char* name;
    std::string token;
    std::string password;
    std::string key;
    std::string code;
  };
  // The altered token appears twice, with ann's right password: one answer carries an error at
  // both fields, and each case reads one of them. The password fails too because there is no
  // record to check it against.
  const Confirm refused[] = {
      {"wrong password", mail.token, "bob-password-1", "password", "validation_invalid_password"},
      {"a token without a new address", *Find("members", "ann")->NewVerificationToken(),
       "ann-password-1", "token", "validation_invalid_token_payload"},
      {"altered", mail.token + "x", "ann-password-1", "token", "validation_invalid_token"},
      {"of another collection", *Find("vips", "uma")->NewEmailChangeToken("uma.new@example.com"),
       "uma-password-1", "token", "validation_token_collection_mismatch"},
      {"an altered token fails the password too", mail.token + "x", "ann-password-1", "password",
       "validation_invalid_password"},
  };
  for (const Confirm& c : refused) {
    SCOPED_TRACE(c.name);
    auto w =
        Post("members", "confirm-email-change", {{"token", c.token}, {"password", c.password}});
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(CodeAt(w, c.key), c.code) << w.body;
  }

  // The same token after all the refusals: a wrong password did not use it up.
  auto done = Post("members", "confirm-email-change",
                   {{"token", mail.token}, {"password", "ann-password-1"}});
  ASSERT_EQ(done.status, 204) << done.body;
  auto moved = Find("members", "ann");
  EXPECT_EQ(moved->Email(), "ann.new@example.com");
  // Confirming proves that the new address receives mail, so the record is verified with it.
  EXPECT_TRUE(moved->Verified());
  EXPECT_EQ(SignIn("members", "ann.new@example.com", "ann-password-1").status, 200);
  // The sign-in name moved with the address: the right password with the old one is refused.
  EXPECT_EQ(SignIn("members", "ann@example.com", "ann-password-1").status, 400);
  // The session used to ask for the change ends with it, so ann has to sign in again.
  EXPECT_EQ(Post("members", "auth-refresh", {}, ann).status, 401);

  // Taken in the meantime: bob asked for cat's future address, then cat moved there first.
  ASSERT_EQ(Post("members", "request-email-change", {{"newEmail", "shared@example.com"}},
                 data_->Tokens().at("bob"))
                .status,
            204);
  // Carries the new address that bob asked for while it was still free.
  const std::string bob_token = mailbox_->LastToken();
  auto cat = Find("members", "cat");
  // Cat takes the address directly, without the flow, so bob's token stays good in itself and only
  // the address has become unavailable.
  cat->SetEmail("shared@example.com");
  ASSERT_TRUE(app_->Save(cat));
  auto taken = Post("members", "confirm-email-change",
                    {{"token", bob_token}, {"password", "bob-password-1"}});
  // The error is put at the token, since the address comes from there and not from the body.
  EXPECT_EQ(CodeAt(taken, "token"), "validation_existing_token_email") << taken.body;
  EXPECT_EQ(std::string(Body(taken).at("data").at("token").at("message").as_string()),
            "The new email address is already registered: shared@example.com.");
}

// Two hooks answer by themselves and skip the rest, the other two go on with Next. Both ways are
// checked by their effects on the mailbox and the record, and by the list of what the hooks saw.
TEST_F(RecordAuthFlowsTest, HooksSeeTheRecordAndMayReplaceTheFinalSteps) {
  // The hooks hold this list by reference and add to it without a lock. They run inside the calls
  // to Post, so their order is that of the requests.
  std::vector<std::string> seen;
  // Bound for members only, while the hooks below are bound without naming a collection.
  app_->OnRecordRequestVerificationRequest({"members"})
      .BindFunc([&](core::RecordRequestVerificationRequestEvent& e) -> Result<> {
        seen.push_back("request-verification " + e.record->Id + " " + e.collection->Name);
        return e.NoContent(204);  // no mail
      });
  app_->OnRecordConfirmVerificationRequest().BindFunc(
      [&](core::RecordConfirmVerificationRequestEvent& e) -> Result<> {
        seen.push_back("confirm-verification " + e.record->Id);
        // Answers in place of the final step: Next is not called, so the record is not verified
        // although the token is good.
        return e.JSON(202, json::object{{"held", true}});
      });
  app_->OnRecordRequestEmailChangeRequest().BindFunc(
      [&](core::RecordRequestEmailChangeRequestEvent& e) -> Result<> {
        seen.push_back("request-email-change " + e.new_email);
        // Changed before Next, so the steps that follow mail and sign the replaced address instead
        // of the one in the body.
        e.new_email = "ann.other@example.com";
        return e.Next();
      });
  app_->OnRecordConfirmEmailChangeRequest().BindFunc(
      [&](core::RecordConfirmEmailChangeRequestEvent& e) -> Result<> {
        // The address here comes from the token, so it is the one the earlier hook put in.
        seen.push_back("confirm-email-change " + e.new_email);
        return e.Next();
      });
  Build();

  EXPECT_EQ(Post("members", "request-verification", {{"email", "ann@example.com"}}).status, 204);
  auto held = Post("members", "confirm-verification",
                   {{"token", *Find("members", "ann")->NewVerificationToken()}});
  EXPECT_EQ(held.status, 202);
  // Together with the 202 above this shows that the hook's answer replaced the confirmation
  // instead of following it.
  EXPECT_FALSE(Find("members", "ann")->Verified());

  ASSERT_EQ(Post("members", "request-email-change", {{"newEmail", "ann.new@example.com"}},
                 data_->Tokens().at("ann"))
                .status,
            204);
  // The e-mail change is the only mail: the verification request before it was answered by its
  // hook and sent none.
  ASSERT_EQ(mailbox_->Count(), 1u);
  EXPECT_EQ(mailbox_->Mails()[0].to, "ann.other@example.com");
  EXPECT_EQ(Post("members", "confirm-email-change",
                 {{"token", mailbox_->LastToken()}, {"password", "ann-password-1"}})
                .status,
            204);
  // The record ends at the hook's address; the one ann typed is never stored.
  EXPECT_EQ(Find("members", "ann")->Email(), "ann.other@example.com");
  // The third entry still shows the address as requested, because the hook noted it before
  // replacing it.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "request-verification " + AuthId("ann") + " members",
                      "confirm-verification " + AuthId("ann"),
                      "request-email-change ann.new@example.com",
                      "confirm-email-change ann.other@example.com",
                  }));
}

// Works on the guard functions and the application's store alone, so no router is built.
TEST_F(RecordAuthFlowsTest, GuardsExpireAndTheTimerRemovesThem) {
  const std::string key = "@limitVerificationEmail_test";
  SetResendGuard(*app_, key, std::chrono::milliseconds(50));
  EXPECT_TRUE(HasResendGuard(*app_, key));
  // Asks the store itself, so the wait is for the entry to be removed and not just for the guard
  // to count as expired.
  EXPECT_TRUE(test::WaitFor([&] { return !app_->Store().Has(key); }));
  EXPECT_FALSE(HasResendGuard(*app_, key));

  // Renewed before it expired, a guard outlives its first schedule.
  SetResendGuard(*app_, key, std::chrono::milliseconds(50));
  SetResendGuard(*app_, key, std::chrono::seconds(60));
  // Serves as a clock: it is due at 100 ms, after the first schedule of key at 50 ms. Once it is
  // gone, that schedule has had its chance to remove the renewed guard.
  SetResendGuard(*app_, "@other", std::chrono::milliseconds(100));
  EXPECT_TRUE(test::WaitFor([&] { return !app_->Store().Has("@other"); }));
  // The timer has to go by the renewed end of 60 seconds, not by the schedule that was set first.
  EXPECT_TRUE(HasResendGuard(*app_, key));
  // Ends the guard long before its time, as a completed confirmation does.
  ClearResendGuard(*app_, key);
  EXPECT_FALSE(HasResendGuard(*app_, key));
}

}  // namespace
}  // namespace kd::apis
