// One-time passwords in process: the application's router on the seeded data of auth_fixture.h
// (OTP turned on for "members", "guarded" with MFA), the mails caught by the OTP mail hook,
// requests from client addresses chosen by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "apis/router.h"
#include "core/auth/auth_origin.h"
#include "core/auth/mfa.h"
#include "core/auth/otp.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "support/auth_fixture.h"
#include "support/test_support.h"
#include "tools/cron/cron.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;
using test::AuthId;

// Sends OTP requests and sign-ins through the router and compares the answers with the stored OTPs
// and the mails that would have gone out. BindMailHooks collects each mail in mails_, where the
// tests find the password; IssuedOTP joins the steps of requesting, waiting for the mail and
// waiting for its bookkeeping. Mails can arrive after the answer to the request, so mails_ is
// locked and results are polled with WaitFor. Tests bind their own hooks first and then call
// Build, which makes the router from the current app_.
struct Mail {
  std::string otp_id;
  std::string password;
  std::string to;
};

class RecordAuthOTPTest : public test::SeededAppTest<test::AuthData> {
 protected:
  // Turns OTP on for "members" only. Build is left to the tests, because some still bind hooks or
  // replace the application.
  void SetUp() override {
    SeededAppTest::SetUp();
    auto members = *app_->FindCollectionByNameOrId("members");
    members->Auth.OTP.Enabled = true;
    ASSERT_TRUE(app_->Save(members));
    BindMailHooks();
  }

  // The OTP mails are caught (and not sent); fail_mail_ makes them fail.
  void BindMailHooks() {
    // The hook does not call Next, which is what keeps the mail from being sent. It stores the
    // mail before it fails, so a test can also find the password of a mail that did not go out.
    app_->OnMailerRecordOTPSend().BindFunc([this](core::MailerRecordEvent& e) -> Result<> {
      std::lock_guard lock(mu_);
      mails_.push_back({std::any_cast<std::string>(e.meta.at("otpId")),
                        std::any_cast<std::string>(e.meta.at("password")), e.record->Email()});
      if (fail_mail_) return Fail("mail server down");
      return {};
    });
    app_->OnMailerRecordAuthAlertSend().BindFunc([this](core::MailerRecordEvent& e) -> Result<> {
      if (on_alert_) on_alert_(e);
      return {};
    });
  }

  void Build() {
    router_ = NewRouter(*app_);
    handler_ = *router_->BuildMux();
  }

  // The address decides which attempts are counted together, so tests pick it freely; the port is
  // fixed. An empty token means a request without an Authorization header.
  RecordingWriter Call(const std::string& target, const json::object& body,
                       const std::string& ip = "127.0.0.1", const std::string& token = "") {
    std::vector<http::Headers::Field> headers{{"Content-Type", "application/json"},
                                              {"User-Agent", "otp-test"}};
    if (!token.empty()) headers.push_back({"Authorization", token});
    auto r = router::test::NewRequest("POST", target, json::serialize(body), std::move(headers));
    r->remote_addr = ip + ":50000";
    RecordingWriter w;
    handler_(w, *r);
    return w;
  }

  RecordingWriter RequestOTP(const std::string& collection, const std::string& email) {
    return Call("/api/collections/" + collection + "/request-otp", {{"email", email}});
  }
  // The query is appended as it is and must bring its own "?", as in "?mfaId=...".
  RecordingWriter AuthWithOTP(const std::string& collection, const std::string& otp_id,
                              const std::string& password, const std::string& ip = "127.0.0.1",
                              const std::string& query = "") {
    return Call("/api/collections/" + collection + "/auth-with-otp" + query,
                {{"otpId", otp_id}, {"password", password}}, ip);
  }

  // The id of a request-otp answer (which must be 200).
  static std::string IdOf(const RecordingWriter& w) {
    EXPECT_EQ(w.status, 200) << w.body;
    auto body = json::parse(w.body);
    return body.is_object() && body.as_object().contains("otpId")
               ? std::string(body.at("otpId").as_string())
               : std::string();
  }

  // An OTP for the record, with the password its mail carried.
  Mail IssuedOTP(const std::string& collection, const std::string& name) {
    const std::string id = IdOf(RequestOTP(collection, name + "@example.com"));
    EXPECT_TRUE(WaitFor([&] { return MailFor(id).has_value(); })) << "no mail for " << id;
    WaitForSentTo(id);
    return MailFor(id).value_or(Mail{});
  }

  // The mail's own bookkeeping (the address in "sentTo") saves the OTP after the send: a test
  // that changes the OTP waits for it, or its change could be written over.
  void WaitForSentTo(const std::string& id) {
    EXPECT_TRUE(WaitFor([&] {
      auto otp = core::FindOTPById(*app_, id);
      return otp && !(*otp)->SentTo().empty();
    })) << "no sentTo for "
        << id;
  }

  // Returns a copy, because the list may grow and move its elements as soon as the lock is
  // released.
  std::optional<Mail> MailFor(const std::string& otp_id) {
    std::lock_guard lock(mu_);
    for (const auto& mail : mails_) {
      if (mail.otp_id == otp_id) return mail;
    }
    return std::nullopt;
  }
  size_t MailCount() {
    std::lock_guard lock(mu_);
    return mails_.size();
  }

  bool OTPExists(const std::string& id) { return core::FindOTPById(*app_, id).has_value(); }

  static bool WaitFor(const std::function<bool()>& condition) { return test::WaitFor(condition); }

  void ExpectAlertWithoutHeldWrite(bool in_transaction);

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
  std::mutex mu_;
  std::vector<Mail> mails_;  // guarded by mu_
  // Atomic because the mail hook may read it on another thread than the test that sets it.
  std::atomic<bool> fail_mail_{false};
  std::function<void(core::MailerRecordEvent&)> on_alert_;  // set before Build
};

std::string MessageOf(const RecordingWriter& w) {
  auto body = json::parse(w.body);
  return body.is_object() && body.as_object().contains("message")
             ? std::string(body.at("message").as_string())
             : std::string();
}

// The code of the field error at key, or "" when there is none.
std::string FieldCode(const RecordingWriter& w, const std::string& key) {
  auto body = json::parse(w.body);
  const auto* data = body.as_object().if_contains("data");
  if (!data || !data->is_object() || !data->as_object().contains(key)) return "";
  return std::string(data->at(key).at("code").as_string());
}

TEST_F(RecordAuthOTPTest, RequestsAndSignInsAreCheckedInOrder) {
  Build();
  const Mail gil = IssuedOTP("guarded", "gil");
  const Mail ann = IssuedOTP("members", "ann");
  const Mail bob = IssuedOTP("members", "bob");
  // Written straight to the table, to move the creation time into the past without a record save.
  // This works because IssuedOTP has waited for the mail's own save, which could otherwise put the
  // old time back.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "UPDATE _otps SET created = '2020-01-01 00:00:00.000Z' WHERE id = '" + bob.otp_id + "'"));

  // 256 letters and "@example.com" make 268 characters, in the form of a valid address, so the
  // length is the one thing wrong with it.
  const std::string long_email = std::string(256, 'a') + "@example.com";
  const std::string kDisabled = "The collection is not configured to allow OTP authentication.";
  // An unknown id, an OTP of another collection, an expired one and a wrong password share this
  // message, so the answer does not tell which of them it was.
  const std::string kInvalid = "Invalid or expired OTP.";
  // path: after "/api/collections/"; expected: the message, or "<field> <code>" of a field error.
  struct Case {
    std::string name, path;
    json::object body;
    int status;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"unknown collection", "nope/request-otp", {{"email", "a@example.com"}}, 404,
       "Missing or invalid collection context."},
      {"base collection", "notes/request-otp", {{"email", "a@example.com"}}, 404,
       "Missing or invalid auth collection context."},
      {"otp off", "agents/request-otp", {{"email", "zed.real@example.com"}}, 403, kDisabled},
      {"no email", "members/request-otp", {}, 400, "email validation_required"},
      {"not an email", "members/request-otp", {{"email", "ann"}}, 400, "email validation_is_email"},
      {"long email", "members/request-otp", {{"email", long_email}}, 400,
       "email validation_length_out_of_range"},
      {"otp off, sign-in", "agents/auth-with-otp",
       {{"otpId", ann.otp_id}, {"password", ann.password}}, 403, kDisabled},
      {"no id", "members/auth-with-otp", {{"password", "1"}}, 400, "otpId validation_required"},
      {"no password", "members/auth-with-otp", {{"otpId", ann.otp_id}}, 400,
       "password validation_required"},
      {"long password", "members/auth-with-otp",
       {{"otpId", ann.otp_id}, {"password", std::string(72, '1')}}, 400,
       "password validation_length_out_of_range"},
      {"unknown id", "members/auth-with-otp",
       {{"otpId", "abcdefghijklmno"}, {"password", "12345678"}}, 400, kInvalid},
      {"other collection", "members/auth-with-otp",
       {{"otpId", gil.otp_id}, {"password", gil.password}}, 400, kInvalid},
      {"expired", "members/auth-with-otp",
       {{"otpId", bob.otp_id}, {"password", bob.password}}, 400, kInvalid},
      {"wrong password", "members/auth-with-otp",
       {{"otpId", ann.otp_id}, {"password", "x" + ann.password}}, 400, kInvalid},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Call("/api/collections/" + c.path, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // "otpId validation_required" splits at the blank into the field "otpId" and the code
    // "validation_required". The plain messages do not contain " validation_" and are compared
    // whole.
    if (const size_t space = c.expected.find(" validation_"); space != std::string::npos) {
      EXPECT_EQ(FieldCode(w, c.expected.substr(0, space)), c.expected.substr(space + 1)) << w.body;
      EXPECT_EQ(MessageOf(w), "An error occurred while validating the submitted data.");
    } else {
      EXPECT_EQ(MessageOf(w), c.expected);
    }
  }
  // Refused sign-ins leave the OTPs as they were (the right password still works).
  EXPECT_TRUE(OTPExists(gil.otp_id));
  // The one wrong password in the table counted against this OTP, but stays below the five that
  // would delete it.
  EXPECT_EQ(AuthWithOTP("members", ann.otp_id, ann.password).status, 200);
}

TEST_F(RecordAuthOTPTest, AnOTPSignsInOnceAndVerifiesTheAddressItReached) {
  Build();
  const Mail mailed = IssuedOTP("members", "ann");
  EXPECT_TRUE(std::regex_match(mailed.password, std::regex("[0-9]{8}"))) << mailed.password;
  EXPECT_EQ(mailed.to, "ann@example.com");

  // OTPs made here, so that the address each reached is the test's (the mail would set it).
  struct Case {
    // An address is proved only when the OTP was sent to the one the record has now. An empty
    // sentTo and an outdated address both sign in and leave the record unverified.
    std::string name;
    std::string sent_to;  // "=" for the record's own address
    bool verified;
  } cases[] = {{"ann", "", false}, {"bob", "old@example.com", false}, {"cat", "=", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto otp = core::NewOTP(*app_);
    otp->SetCollectionRef(data_->CollectionIds().at("members"));
    otp->SetRecordRef(AuthId(c.name));
    otp->SetPassword("13572468");
    otp->SetSentTo(c.sent_to == "=" ? c.name + "@example.com" : c.sent_to);
    ASSERT_TRUE(app_->Save(otp));

    auto w = AuthWithOTP("members", otp->Id(), "13572468");
    ASSERT_EQ(w.status, 200) << w.body;
    auto body = json::parse(w.body);
    EXPECT_FALSE(body.at("token").as_string().empty());
    EXPECT_EQ(body.at("record").at("verified").as_bool(), c.verified);
    // The answer and the stored record are both checked: a flag set just on the copy in the answer
    // would pass the line above.
    EXPECT_EQ((*app_->FindRecordById("members", AuthId(c.name)))->Verified(), c.verified);
    // The OTP is deleted by its first use, so the repeated sign-in looks just like one with an
    // unknown id.
    EXPECT_FALSE(OTPExists(otp->Id()));
    auto again = AuthWithOTP("members", otp->Id(), "13572468");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(MessageOf(again), "Invalid or expired OTP.");
  }
}

// The answers must not show whether an address is registered. Unknown addresses therefore get ids
// of the same form and the same repetition after ten, although no OTP is stored for them.
TEST_F(RecordAuthOTPTest, TheEleventhRequestGetsTheTenthIdForKnownAndUnknownAddresses) {
  Build();
  for (const std::string email : {"ann@example.com", "nobody@example.com"}) {
    SCOPED_TRACE(email);
    const size_t mails_before = MailCount();
    std::vector<std::string> ids;
    for (int i = 0; i < 11; ++i) ids.push_back(IdOf(RequestOTP("members", email)));
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9]{15}"))) << id;
    // Ten different ids in the set mean that each of the first ten requests got its own; the
    // eleventh, at index 10, repeats index 9.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 10).size(), 10u);
    EXPECT_EQ(ids[10], ids[9]);
    // The repeated request sends no further mail, so ann gets 10 for 11 requests, and the unknown
    // address gets none.
    const size_t mailed = email.starts_with("ann") ? 10 : 0;
    EXPECT_TRUE(WaitFor([&] { return MailCount() == mails_before + mailed; }));
  }
  // All ten belong to ann, as the round for the unknown address stored nothing.
  EXPECT_EQ(*app_->CountRecords(core::kOTPsCollectionName), 10);

  // Expired OTPs do not count.
  EXPECT_TRUE(WaitFor([&] {
    return *app_->CountRecords(core::kOTPsCollectionName, {dbx::NewExp("sentTo != ''")}) == 10;
  }));
  ASSERT_TRUE(
      app_->NonconcurrentDB()->Exec("UPDATE _otps SET created = '2020-01-01 00:00:00.000Z'"));
  const std::string fresh = IdOf(RequestOTP("members", "ann@example.com"));
  EXPECT_TRUE(OTPExists(fresh));
  // The ten expired OTPs are still stored; they are merely left out of the limit, and the new one
  // makes eleven.
  EXPECT_EQ(*app_->CountRecords(core::kOTPsCollectionName), 11);
}

TEST_F(RecordAuthOTPTest, InDevelopmentModeEveryRequestMailsANewOTP) {
  // The first application has to let go of the data directory before a second one opens it.
  // Development mode is part of the config, so it takes a new application.
  ASSERT_TRUE(app_->ResetBootstrapState());
  core::BaseAppConfig config;
  config.DataDir = tmp_.Join("data");
  config.IsDev = true;
  app_ = std::make_unique<core::App>(core::NewBaseApp(config));
  ASSERT_TRUE(app_->Bootstrap());
  // Hooks belong to an application and went with the old one. The router also refers to its
  // application, so Build comes after the replacement.
  BindMailHooks();
  Build();
  // Eleven different ids and eleven mails: the limit of ten, which would repeat the last id, does
  // not apply here.
  std::set<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.insert(IdOf(RequestOTP("members", "ann@example.com")));
  EXPECT_EQ(ids.size(), 11u);
  EXPECT_TRUE(WaitFor([&] { return MailCount() == 11; }));
}

TEST_F(RecordAuthOTPTest, AnUnknownAddressAnswersAsAKnownOneDoes) {
  std::vector<std::string> hooked;  // the record each request hook saw
  app_->OnRecordRequestOTPRequest().BindFunc([&](core::RecordCreateOTPRequestEvent& e) -> Result<> {
    // The password is made for unknown addresses too, so a hook sees the same kind of event; just
    // the record is null.
    EXPECT_TRUE(std::regex_match(e.password, std::regex("[0-9]{8}")));
    hooked.push_back(e.record ? e.record->Id : "none");
    return e.Next();
  });
  Build();
  // The answers to: an OTP, five wrong passwords for it, another OTP and its right password
  // from the same address, then from another one.
  auto answers = [&](const std::string& email) {
    std::vector<int> statuses;
    std::vector<std::string> messages;
    const std::string first = IdOf(RequestOTP("members", email));
    // The five wrong passwords delete this OTP, so the mail's late save must be over before they
    // start.
    if (email.starts_with("ann")) WaitForSentTo(first);
    for (int i = 0; i < 5; ++i) {
      auto w = AuthWithOTP("members", first, "00000000");
      statuses.push_back(w.status);
      messages.push_back(MessageOf(w));
    }
    const std::string second = IdOf(RequestOTP("members", email));
    // A known address: the password of its mail.
    std::string password = "11111111";
    // An unknown address has no mail to wait for and keeps the made-up password.
    if (email.starts_with("ann") && WaitFor([&] { return MailFor(second).has_value(); })) {
      password = MailFor(second)->password;
    }
    // The first address has used its five attempts, so even the right password is refused there.
    // The second one has a clean count and shows what the password is worth.
    for (const std::string ip : {"127.0.0.1", "127.0.0.2"}) {
      auto w = AuthWithOTP("members", second, password, ip);
      statuses.push_back(w.status);
      messages.push_back(MessageOf(w));
    }
    return std::make_pair(statuses, messages);
  };
  const auto known = answers("ann@example.com");
  const auto unknown = answers("nobody@example.com");
  // Four wrong passwords give 400, the fifth 429, the next attempt from that address 429, and the
  // right password from another address 200.
  EXPECT_EQ(known.first, (std::vector<int>{400, 400, 400, 400, 429, 429, 200}));
  EXPECT_EQ(unknown.first, (std::vector<int>{400, 400, 400, 400, 429, 429, 400}));
  EXPECT_EQ(known.second[4], "Too many attempts, please try again later with a new OTP.");
  // Seven answers are recorded and the first six must be the same. The last may differ, since only
  // the owner of a known address can have the right password.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(known.second[i], unknown.second[i]) << i;
  // Two OTP requests per run, ann's first. The hook ran for the unknown address as well, without a
  // record.
  EXPECT_EQ(hooked, (std::vector<std::string>{AuthId("ann"), AuthId("ann"), "none", "none"}));
  EXPECT_EQ(*app_->CountRecords(core::kOTPsCollectionName), 0);  // used, guessed or never made
}

// Two counts run side by side. One belongs to the OTP and deletes it at the fifth wrong password,
// wherever the guesses come from; the other belongs to an address and a record and goes on over
// several OTPs.
TEST_F(RecordAuthOTPTest, WrongPasswordsAreCountedPerOTPAndPerAddress) {
  Build();
  // Five addresses guessing one OTP: the fifth wrong password deletes it.
  const Mail ann = IssuedOTP("members", "ann");
  for (int i = 1; i <= 5; ++i) {
    auto w = AuthWithOTP("members", ann.otp_id, "00000000", "10.0.0." + std::to_string(i));
    EXPECT_EQ(w.status, i < 5 ? 400 : 429) << i << " " << w.body;
  }
  EXPECT_FALSE(OTPExists(ann.otp_id));
  // A 400 and not a 429, although the password is right: the OTP is gone and this address has made
  // no attempts before.
  EXPECT_EQ(AuthWithOTP("members", ann.otp_id, ann.password, "10.0.0.9").status, 400);

  // One address: five attempts per record in the window, whatever the OTP, the rate limit
  // settings or a superuser's token; other records and addresses are not affected.
  const Mail first = IssuedOTP("members", "bob");
  const Mail second = IssuedOTP("members", "bob");
  const Mail cat = IssuedOTP("members", "cat");
  // Makes sure that the refusals below come from the attempt count and not from the general rate
  // limits.
  ASSERT_FALSE(app_->Settings()->RateLimits.Enabled);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(AuthWithOTP("members", first.otp_id, "00000000", "10.0.1.1").status, 400);
  }
  // The fifth attempt of this address for bob. It still gets a 400, because the second OTP has
  // just its first wrong password; the address is refused from the sixth attempt on.
  auto root = Call("/api/collections/members/auth-with-otp",
                   {{"otpId", second.otp_id}, {"password", "00000000"}}, "10.0.1.1",
                   data_->Tokens().at("root"));
  EXPECT_EQ(root.status, 400) << root.body;
  auto refused = AuthWithOTP("members", second.otp_id, second.password, "10.0.1.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(MessageOf(refused), "Too many attempts, please try again later with a new OTP.");
  EXPECT_TRUE(OTPExists(second.otp_id));  // refused before its password was looked at
  EXPECT_EQ(AuthWithOTP("members", cat.otp_id, cat.password, "10.0.1.1").status, 200);
  // The same OTP and password that were refused a moment ago work from another address: its single
  // wrong password was not enough to delete it.
  EXPECT_EQ(AuthWithOTP("members", second.otp_id, second.password, "10.0.1.2").status, 200);
}

TEST_F(RecordAuthOTPTest, OTPIsEitherFactorOfMFA) {
  Build();
  // A first factor alone is answered with 401 and the id of the pending MFA. The second factor has
  // to bring that id along.
  auto mfa_id_of = [](const RecordingWriter& w) {
    EXPECT_EQ(w.status, 401) << w.body;
    return std::string(json::parse(w.body).at("mfaId").as_string());
  };
  auto password = [&](const std::string& name, const std::string& query = "") {
    return Call("/api/collections/guarded/auth-with-password" + query,
                {{"identity", name + "@example.com"}, {"password", name + "-password-1"}});
  };
  // Dereferences twice, once for the result and once for the record pointer, so the name must be a
  // seeded one.
  auto mfas = [&](const std::string& name) {
    return core::FindAllMFAsByRecord(*app_, **app_->FindRecordById("guarded", AuthId(name)))
        ->size();
  };

  // Password, then OTP with the id in the body.
  const std::string after_password = mfa_id_of(password("gil"));
  const Mail gil = IssuedOTP("guarded", "gil");
  // Built with Call because the helper for OTP sign-ins has no place for an mfaId in the body.
  auto done = Call("/api/collections/guarded/auth-with-otp",
                   {{"otpId", gil.otp_id}, {"password", gil.password}, {"mfaId", after_password}});
  EXPECT_EQ(done.status, 200) << done.body;
  // The pending MFA is removed once both factors are given, so its id cannot complete another
  // sign-in.
  EXPECT_EQ(mfas("gil"), 0u);

  // OTP (used up at once), then password with the id in the query.
  const Mail gus = IssuedOTP("guarded", "gus");
  const std::string after_otp = mfa_id_of(AuthWithOTP("guarded", gus.otp_id, gus.password));
  // The OTP is spent although the sign-in was not complete; the pending MFA now stands for it.
  EXPECT_FALSE(OTPExists(gus.otp_id));
  EXPECT_EQ(password("gus", "?mfaId=" + after_otp).status, 200);

  // The same method twice is not two factors.
  const Mail first = IssuedOTP("guarded", "gus");
  const std::string pending = mfa_id_of(AuthWithOTP("guarded", first.otp_id, first.password));
  const Mail second = IssuedOTP("guarded", "gus");
  // A fresh and valid OTP, so the refusal can only come from the method, which is the one that
  // opened this MFA.
  auto same =
      AuthWithOTP("guarded", second.otp_id, second.password, "127.0.0.1", "?mfaId=" + pending);
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(MessageOf(same), "A different authentication method is required.");
}

TEST_F(RecordAuthOTPTest, HooksSeeTheOTPAndAFailedMailTakesItAway) {
  app_->OnRecordRequestOTPRequest({"members"})
      .BindFunc([](core::RecordCreateOTPRequestEvent& e) -> Result<> {
        // Set before Next, which stores the OTP and mails it, so both carry the chosen password.
        e.password = "24682468";  // a hook may choose the password
        return e.Next();
      });
  std::string signed_in_with;
  app_->OnRecordAuthWithOTPRequest().BindFunc(
      [&](core::RecordAuthWithOTPRequestEvent& e) -> Result<> {
        // By the time the hook runs, the OTP and its record are loaded and belong together.
        EXPECT_EQ(e.record->Id, e.otp->RecordRef());
        signed_in_with = e.otp->Id();
        return e.Next();
      });
  Build();

  const Mail mail = IssuedOTP("members", "ann");
  EXPECT_EQ(mail.password, "24682468");
  ASSERT_EQ(AuthWithOTP("members", mail.otp_id, "24682468").status, 200);
  EXPECT_EQ(signed_in_with, mail.otp_id);

  fail_mail_ = true;
  // The request is still answered with 200 and an id, since the mail fails on its own. IssuedOTP
  // is no use here: it waits for the sentTo of an OTP that is about to be deleted.
  const std::string id = IdOf(RequestOTP("members", "bob@example.com"));
  EXPECT_TRUE(WaitFor([&] { return MailFor(id).has_value() && !OTPExists(id); }));
}

TEST_F(RecordAuthOTPTest, ExpiredOTPsGoWithTheHourlyJob) {
  Build();
  const Mail old = IssuedOTP("members", "ann");
  const Mail fresh = IssuedOTP("members", "bob");
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "UPDATE _otps SET created = '2020-01-01 00:00:00.000Z' WHERE id = '" + old.otp_id + "'"));
  // Stays empty if the job is not registered, and the comparison below then fails. The expected
  // expression means minute 0 of every hour.
  std::string expression;
  for (const auto& job : app_->Cron().Jobs()) {
    if (job.Id() == core::kOTPCleanupJobId) expression = job.Expression();
  }
  EXPECT_EQ(expression, "0 * * * *");
  std::vector<http::Headers::Field> headers{{"Authorization", data_->Tokens().at("root")}};
  // The job is started through the API with a superuser's token. The 204 says that it was started,
  // not that it is done, so the deletion is polled.
  auto run = router::test::Serve(handler_, "POST", "/api/crons/__kdOTPCleanup__", "", headers);
  EXPECT_EQ(run.status, 204) << run.body;
  EXPECT_TRUE(WaitFor([&] { return !OTPExists(old.otp_id); }));
  // Checked after the old OTP is gone, when the job has already done its work, so it shows that
  // unexpired ones are left alone.
  EXPECT_TRUE(OTPExists(fresh.otp_id));

  // An OTP goes with its record.
  ASSERT_TRUE(app_->Delete(*app_->FindRecordById("members", AuthId("bob"))));
  EXPECT_FALSE(OTPExists(fresh.otp_id));
}

// The alert of a new device is awaited with no write held, also when a hook runs the auth
// response in a transaction: the mail's own hook can write meanwhile.
void RecordAuthOTPTest::ExpectAlertWithoutHeldWrite(bool in_transaction) {
  std::atomic<int> written{0};
  // The hook saves a note from inside the alert. If the sign-in held the write while waiting for
  // the alert, this save could not get through and the counter would stay at 0.
  on_alert_ = [&](core::MailerRecordEvent& e) {
    auto note = core::NewRecord(*e.app.FindCachedCollectionByNameOrId("notes"));
    if (e.app.Save(note)) ++written;
  };
  if (in_transaction) {
    app_->OnRecordAuthRequest().BindFunc([](core::RecordAuthRequestEvent& e) -> Result<> {
      // The event works with the transaction's application while Next runs. The outer one is put
      // back before returning, because the event outlives the transaction; returning the result
      // lets an error roll it back.
      return e.app.RunInTransaction([&e](const core::App& tx) -> Result<> {
        core::App outer = e.app;
        e.app = tx;
        auto r = e.Next();
        e.app = outer;
        return r;
      });
    });
  }
  Build();
  // Builds its own request because Call sends a fixed User-Agent, and here a new agent is what
  // makes a sign-in look like a new device.
  auto sign_in = [&](const std::string& agent) {
    const Mail mail = IssuedOTP("members", "ann");
    auto r = router::test::NewRequest(
        "POST", "/api/collections/members/auth-with-otp",
        json::serialize(json::object{{"otpId", mail.otp_id}, {"password", mail.password}}),
        {{"Content-Type", "application/json"}, {"User-Agent", agent}});
    RecordingWriter w;
    handler_(w, *r);
    return w.status;
  };
  auto origins = [&] {
    return core::FindAllAuthOriginsByRecord(*app_, **app_->FindRecordById("members", AuthId("ann")))
        ->size();
  };
  // The first device is recorded without an alert, as there is nothing to compare it with. That is
  // why two sign-ins leave two origins but one written note.
  ASSERT_EQ(sign_in("laptop"), 200);
  // The origin may be saved after the answer. The second sign-in has to wait for it, or "phone"
  // could be taken for the first device.
  EXPECT_TRUE(WaitFor([&] { return origins() == 1; }));
  ASSERT_EQ(sign_in("phone"), 200);
  EXPECT_TRUE(WaitFor([&] { return written == 1 && origins() == 2; }));
  // The function refers to the local counter, so it is removed before that goes out of scope.
  on_alert_ = nullptr;
}

// The plain case: the auth response runs outside a transaction, so there is no hook to bind.
TEST_F(RecordAuthOTPTest, TheLoginAlertWaitHoldsNoWrite) { ExpectAlertWithoutHeldWrite(false); }

TEST_F(RecordAuthOTPTest, TheLoginAlertOfATransactionWaitsForNothing) {
  // Here the response runs in a transaction that a hook opened. Waiting for the alert inside it
  // would block the alert's own write, so the sign-in has to finish first.
  ExpectAlertWithoutHeldWrite(true);
}

}  // namespace
}  // namespace kd::apis
