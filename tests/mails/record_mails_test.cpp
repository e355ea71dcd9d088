// The record mails in process, through the application's mail client to a real SMTP server.
#include "mails/record_mails.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/app/events.h"
#include "core/auth/otp.h"
#include "core/records/record_tokens.h"
#include "core/settings/settings.h"
#include "mails/record_auth_alert.h"
#include "support/seeded_data.h"
#include "support/smtp_peer.h"
#include "tools/mailer/message.h"

namespace kd::mails {
namespace {

// "people": an auth collection with a text name, a number, a bool and a hidden text; ann.
class PeopleData : public test::SeededData {
 public:
  // Fills the data directory through a real application and closes it at the end, so the tests can
  // open finished data. The collection is saved before the record, because the record is built
  // from the stored collection.
  explicit PeopleData(const std::string& dir) : SeededData(dir) {
    auto people = core::NewAuthCollection("people");
    Check(people->Fields.AddMarshaledJSON(
              R"([{"name":"name","type":"text"},{"name":"age","type":"number"},
                  {"name":"vip","type":"bool"},{"name":"secret","type":"text","hidden":true}])"),
          "fields");
    Check(app_->Save(people), "people");
    auto ann = core::NewRecord(*app_->FindCachedCollectionByNameOrId("people"));
    // The name contains markup and an ampersand to show escaping, and the hidden field has a value
    // that can be searched for in the mails.
    ann->Load(boost::json::object{{"id", "ann000000000000"},
                                  {"email", "ann@example.com"},
                                  {"password", "ann-password-1"},
                                  {"name", "<b>Ann & Co</b>"},
                                  {"age", 42},
                                  {"vip", true},
                                  {"secret", "s3cret"}});
    Check(app_->Save(ann), "ann");
    Close();
  }
};

class RecordMailsTest : public test::SeededAppTest<PeopleData> {
 protected:
  void SetUp() override {
    test::SeededAppTest<PeopleData>::SetUp();
    // The changes go into a copy and take effect together when SaveSettings stores it. The names
    // and addresses set here are the ones the expected subjects, links and senders below contain.
    auto settings = app_->Settings()->Clone();
    settings->Meta.AppName = "Keldra Test";
    settings->Meta.AppURL = "https://app.example.com";
    settings->Meta.SenderName = "Keldra Support";
    settings->Meta.SenderAddress = "support@example.com";
    ASSERT_TRUE(core::SaveSettings(*app_, *settings));
    ann_ = *app_->FindAuthRecordByEmail("people", "ann@example.com");
  }

  // Points the SMTP settings at the peer.
  void UsePeer(const test::SmtpPeer& peer) {
    // The peer must already be running, since its host and port are read here. Without this call
    // the SMTP settings stay as the seeded data left them.
    auto settings = app_->Settings()->Clone();
    settings->SMTP.Enabled = true;
    settings->SMTP.Host = peer.host();
    settings->SMTP.Port = peer.port();
    ASSERT_TRUE(core::SaveSettings(*app_, *settings));
  }

  // Changes the verification template of people.
  void SetVerificationTemplate(const std::string& subject, const std::string& body) {
    auto people = *app_->FindCollectionByNameOrId("people");
    people->Auth.VerificationTemplate = {subject, body};
    ASSERT_TRUE(app_->Save(people));
    // Loaded again after the save, so that ann_ comes with the collection as it is now stored.
    // Changes to ann_ that were not saved before are lost here.
    ann_ = *app_->FindAuthRecordByEmail("people", "ann@example.com");
  }

  // The message a verification mail would send, caught by a handler that stops it there.
  std::shared_ptr<mailer::Message> CatchVerification() {
    std::shared_ptr<mailer::Message> caught;
    // The handler returns without calling Next, which ends the chain before the mail goes out.
    // Tests that use this therefore need no SMTP peer, and the send still reports success.
    auto id = app_->OnMailerRecordVerificationSend().BindFunc(
        [&caught](core::MailerRecordEvent& e) -> Result<> {
          caught = e.message;
          return {};
        });
    auto sent = SendRecordVerification(*app_, ann_);
    // The handler holds a reference to the local variable, so it must be gone before this function
    // returns.
    app_->OnMailerRecordVerificationSend().Unbind(id);
    EXPECT_TRUE(sent) << sent.error().Message();
    // Still null if the handler never ran, so the callers check it before reading the message.
    return caught;
  }

  std::shared_ptr<core::Record> ann_;
};

TEST_F(RecordMailsTest, EachMailReachesTheServerWithItsTemplateAndMeta) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  test::SmtpPeer peer;
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  UsePeer(peer);

  struct Case {
    std::string name;
    std::function<Result<>()> send;
    hook::TaggedHook<core::MailerRecordEvent> hook;
    std::string to, subject;
    std::string link_or_text;  // what the plain part holds ("TOKEN" stands for meta["token"])
    std::string token_type;    // the kind the token verifies as, "" without a token
    std::vector<std::string> meta_keys;
  };
  const std::string base = "https://app.example.com/_/#/auth/";
  // The plain part shows a link as [text](address), which is the form expected here. The meta keys
  // are listed in alphabetical order because they are collected from a std::map: newEmail before
  // token, otpId before password. The OTP case uses an id that was never stored, and its mail must
  // go out all the same.
  std::vector<Case> cases = {
      {"verification",
       [&] { return SendRecordVerification(*app_, ann_); },
       app_->OnMailerRecordVerificationSend({"people"}),
       "ann@example.com",
       "Verify your Keldra Test email",
       "[Verify](" + base + "confirm-verification/TOKEN)",
       core::kTokenTypeVerification,
       {"token"}},
      {"password reset",
       [&] { return SendRecordPasswordReset(*app_, ann_); },
       app_->OnMailerRecordPasswordResetSend({"people"}),
       "ann@example.com",
       "Reset your Keldra Test password",
       "[Reset password](" + base + "confirm-password-reset/TOKEN)",
       core::kTokenTypePasswordReset,
       {"token"}},
      {"email change",
       [&] { return SendRecordChangeEmail(*app_, ann_, "new@example.com"); },
       app_->OnMailerRecordEmailChangeSend({"people"}),
       "new@example.com",
       "Confirm your Keldra Test new email address",
       "[Confirm new email](" + base + "confirm-email-change/TOKEN)",
       core::kTokenTypeEmailChange,
       {"newEmail", "token"}},
      {"otp",
       [&] { return SendRecordOTP(*app_, ann_, "otp-id-that-is-gone", "246810"); },
       app_->OnMailerRecordOTPSend({"people"}),
       "ann@example.com",
       "OTP for Keldra Test",
       "Your one-time password is: 246810",
       "",
       {"otpId", "password"}},
      {"auth alert",
       [&] { return SendRecordAuthAlert(*app_, ann_); },
       app_->OnMailerRecordAuthAlertSend({"people"}),
       "ann@example.com",
       "Login from a new location",
       "account from a new location",
       "",
       {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    std::map<std::string, std::any> meta;
    bool had_mailer = false;
    // Copies the meta data because the token is made during the send and can be learned only here.
    // Next must be called, or the mail would stop at this handler.
    std::string id = c.hook.BindFunc([&](core::MailerRecordEvent& e) -> Result<> {
      meta = e.meta;
      // Compares pointers: the event must carry the very record that was passed in, not a copy
      // loaded again.
      had_mailer = e.mailer != nullptr && e.record == ann_;
      return e.Next();
    });
    auto sent = c.send();
    // Unbound before the assertion, because the handler refers to variables of this round of the
    // loop.
    c.hook.Unbind(id);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().Message();
    EXPECT_TRUE(had_mailer) << c.name;
    std::vector<std::string> keys;
    for (const auto& [key, value] : meta) keys.push_back(key);
    EXPECT_EQ(keys, c.meta_keys) << c.name;

    // The peer keeps the mails of all rounds, so round i waits for i + 1 of them and the newest is
    // the last: for the third case, i is 2 and three mails are expected.
    auto mails = peer.WaitForMails(i + 1);
    ASSERT_EQ(mails.size(), i + 1) << c.name;
    const test::SmtpMail& mail = mails.back();
    EXPECT_EQ(mail.to, std::vector<std::string>{c.to}) << c.name;
    EXPECT_EQ(mail.from, "support@example.com");
    EXPECT_NE(mail.raw.find("From: Keldra Support <support@example.com>\r\n"), std::string::npos);
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_TRUE(mail.html.starts_with("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\""))
        << mail.html;
    EXPECT_NE(mail.html.find(".btn {"), std::string::npos);
    std::string expected = c.link_or_text;
    if (!c.token_type.empty()) {
      const std::string token = std::any_cast<std::string>(meta.at("token"));
      // Puts the real token in place of the five letters, so that "confirm-verification/TOKEN)"
      // becomes the complete link that was sent.
      expected.replace(expected.find("TOKEN"), 5, token);
      // The lookup accepts only the kind named here, so a token made for another purpose fails
      // even if it belongs to ann.
      auto owner = app_->FindAuthRecordByToken(token, {c.token_type});
      ASSERT_TRUE(owner) << c.name << ": " << owner.error().Message();
      EXPECT_EQ((*owner)->Id, ann_->Id);
    }
    EXPECT_NE(mail.text.find(expected), std::string::npos) << c.name << "\n" << mail.text;
    // Only the plain part can be searched for a brace, since the styles in the HTML part contain
    // braces of their own.
    EXPECT_EQ(mail.text.find("{"), std::string::npos) << "unresolved placeholder: " << mail.text;
  }
}

TEST_F(RecordMailsTest, PlaceholdersOfTheRecordAreEscapedAndHiddenFieldsLeftOut) {
  // The number and the bool are expected as the plain text 42 and true. The hidden field's
  // placeholder has to stay in the mail as written, which shows that it was not resolved.
  SetVerificationTemplate("Hi {RECORD:name} at {APP_NAME}",
                          "<p>{RECORD:name}|{RECORD:age}|{RECORD:vip}|{RECORD:secret}|"
                          "{RECORD:email}|{APP_URL}|{TOKEN}</p>");
  auto caught = CatchVerification();
  ASSERT_TRUE(caught);
  // The subject is escaped like the body, so the markup in the name arrives as entities there too.
  EXPECT_EQ(caught->Subject, "Hi &lt;b&gt;Ann &amp; Co&lt;/b&gt; at Keldra Test");
  // The match results point into this string, so it has to live as long as m is read.
  const std::string body = caught->HTML;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      body, m,
      std::regex(R"(<p>&lt;b&gt;Ann &amp; Co&lt;/b&gt;\|42\|true\|\{RECORD:secret\}\|)"
                 R"(ann@example\.com\|https://app\.example\.com\|([\w.-]+)</p>)")))
      << body;
  // The captured text must be a working verification token, not just something of the right shape.
  EXPECT_TRUE(app_->FindAuthRecordByToken(m[1].str(), {core::kTokenTypeVerification}));
  EXPECT_EQ(body.find("s3cret"), std::string::npos);
  EXPECT_EQ(caught->To.size(), 1u);
  EXPECT_EQ(caught->From.Name, "Keldra Support");
  // At this point there is no plain part yet, although the mails that reach the peer have one; a
  // handler sees only the HTML.
  EXPECT_TRUE(caught->Text.empty());
}

TEST_F(RecordMailsTest, InsertedValuesAreNotResolvedAgain) {
  ann_->Set("name", boost::json::value("{TOKEN}{APP_URL}"));
  // Must come before the template is changed, because SetVerificationTemplate loads ann_ again and
  // would drop an unsaved name.
  ASSERT_TRUE(app_->Save(ann_));
  SetVerificationTemplate("s", "<p>[{RECORD:name}]</p>");
  auto caught = CatchVerification();
  ASSERT_TRUE(caught);
  // The name's own braces must survive. Replacing one placeholder after another over the whole
  // text would turn them into a token and the application's address.
  EXPECT_NE(caught->HTML.find("<p>[{TOKEN}{APP_URL}]</p>"), std::string::npos) << caught->HTML;
}

TEST_F(RecordMailsTest, ATemplateWithoutPlaceholdersIsWrappedUnchanged) {
  SetVerificationTemplate("Plain subject", "<p>Nothing to replace.</p>");
  auto caught = CatchVerification();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->Subject, "Plain subject");
  // The body gets only the line breaks of the surrounding layout; the template's text itself is
  // not touched.
  EXPECT_NE(caught->HTML.find("<body>\n<p>Nothing to replace.</p>\n</body>"), std::string::npos)
      << caught->HTML;
}

TEST_F(RecordMailsTest, TheOTPRemembersWhereItsMailWent) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  test::SmtpPeer peer;
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  UsePeer(peer);
  // Stores an OTP for ann with the given recipient; an empty one means that no mail has been sent
  // for it yet.
  auto new_otp = [&](const std::string& sent_to) {
    auto otp = core::NewOTP(*app_);
    otp->SetCollectionRef(ann_->Collection()->Id);
    otp->SetRecordRef(ann_->Id);
    otp->SetPassword("135790");
    otp->SetSentTo(sent_to);
    EXPECT_TRUE(app_->Save(otp));
    return otp;
  };
  auto fresh = new_otp("");
  auto delivered = new_otp("earlier@example.com");
  ASSERT_TRUE(SendRecordOTP(*app_, ann_, fresh->Id(), "135790"));
  ASSERT_TRUE(SendRecordOTP(*app_, ann_, delivered->Id(), "135790"));
  // Looked up again by id, because the send works from the id and does not get the object made
  // above. An empty recipient is filled in with the address used, while one already there is kept.
  EXPECT_EQ((*core::FindOTPById(*app_, fresh->Id()))->SentTo(), "ann@example.com");
  EXPECT_EQ((*core::FindOTPById(*app_, delivered->Id()))->SentTo(), "earlier@example.com");

  // A handler that leaves no recipient: nothing to remember.
  auto third = new_otp("");
  auto id = app_->OnMailerRecordOTPSend().BindFunc([](core::MailerRecordEvent& e) -> Result<> {
    // This handler does not call Next either, so nothing is sent and the send still succeeds.
    e.message->To.clear();
    return {};
  });
  ASSERT_TRUE(SendRecordOTP(*app_, ann_, third->Id(), "135790"));
  app_->OnMailerRecordOTPSend().Unbind(id);
  EXPECT_EQ((*core::FindOTPById(*app_, third->Id()))->SentTo(), "");
  // Three sends but two mails: the third one ended in the handler.
  EXPECT_EQ(peer.WaitForMails(2).size(), 2u);
}

TEST_F(RecordMailsTest, OnMailerSendSeesEveryMailAndMayChangeOrStopIt) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  test::SmtpPeer peer;
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  UsePeer(peer);
  // The handler refers to this variable, so setting it later changes what the bound handler does
  // without binding another.
  bool stop = false;
  app_->OnMailerSend().BindFunc([&stop](core::MailerEvent& e) -> Result<> {
    // Failing before Next keeps the message from the server, and the caller of the send gets this
    // same error.
    if (stop) return Fail("no mail today");
    EXPECT_TRUE(e.mailer);
    // The change is made before Next, so the message goes out with the new subject.
    e.message->Subject = "[tagged] " + e.message->Subject;
    return e.Next();
  });
  ASSERT_TRUE(SendRecordAuthAlert(*app_, ann_));
  stop = true;
  auto refused = SendRecordAuthAlert(*app_, ann_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no mail today");
  auto mails = peer.WaitForMails(1);
  // One mail for two sends, and its subject carries the tag, so the handler acted on both: it
  // changed the first and stopped the second.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[tagged] Login from a new location");
}

TEST_F(RecordMailsTest, ARecordHookErrorStopsTheMail) {
  // The error comes from the hook of the record mail, before anything is handed to the mail
  // client, so this test needs no SMTP peer.
  auto id = app_->OnMailerRecordPasswordResetSend({"people"})
                .BindFunc([](core::MailerRecordEvent&) -> Result<> { return Fail("not now"); });
  auto sent = SendRecordPasswordReset(*app_, ann_);
  app_->OnMailerRecordPasswordResetSend().Unbind(id);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "not now");
}

}  // namespace
}  // namespace kd::mails
