// One-time passwords of the real executable over loopback, on the seeded data of auth_fixture.h,
// with its mails delivered to a real SMTP server started by the test: the codes are read from
// the mails that arrive.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/auth_fixture.h"
#include "support/served_keldra.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using test::AuthId;

// Checks that mailed codes sign a user in, complete a second factor, run out after wrong guesses,
// and that a sign-in from a new device is announced by mail. The suite seeds data, starts the
// server, and then uses the superuser's token to point it at the mail peer and switch codes on for
// one more collection; setup_ records whether that worked. Tests request a code, read it from the
// mail, and post it back. Server, mailbox and the set of mails already read are shared, so the
// tests use different people: ann, gil, bob and cat.
std::string Path(const std::string& collection, const std::string& action) {
  return "/api/collections/" + collection + "/" + action;
}

class OTPE2E : public ::testing::Test {
 protected:
  using Answer = test::ServedKeldra::Answer;

  static void SetUpTestSuite() {
    if (!test::SmtpPeer::Unavailable().empty()) return;
    // The set holds positions in the peer's mailbox. A new peer starts an empty mailbox, so
    // positions left from an earlier run of the suite in the same process would hide its first
    // mails.
    taken_.clear();
    peer_ = new test::SmtpPeer();
    cwd_ = new test::TempDir();
    data_ = new test::AuthData(cwd_->Join("qm_kd_data"));
    server_ = new test::ServedKeldra(cwd_->path());
    // Returns without a verdict; SetUp repeats both checks and reports the output of whichever
    // process failed.
    if (!peer_->started() || server_->address().empty()) return;
    setup_ = Call("PATCH", "/api/settings", peer_->SettingsJSON(), "root");
    if (setup_.status != 200) return;
    // One-time passwords on for "members" ("guarded" has them, with MFA).
    auto members = Call("GET", "/api/collections/members", "", "root");
    // Copies the collection's current options and changes one flag, so the update sends the other
    // options back as they were.
    json::object otp = members.body.at("otp").as_object();
    otp["enabled"] = true;
    // Overwrites the result of the settings call, which is known to be 200 at this point. One
    // variable therefore covers both steps.
    setup_ = Call("PATCH", "/api/collections/members", json::serialize(json::object{{"otp", otp}}),
                  "root");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
    delete cwd_;
    delete peer_;
    server_ = nullptr;
    peer_ = nullptr;
  }
  // setup_ is checked last because it is filled only when peer and server are up; checked earlier,
  // it would hide the real cause.
  void SetUp() override {
    KD_SKIP_WITHOUT_SMTP_PEER();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
    ASSERT_FALSE(server_->address().empty()) << server_->Stderr();
    ASSERT_EQ(setup_.status, 200) << setup_.text;
  }

  // who is a seeded name, not a token, and an unknown one makes at() throw. Extra headers come
  // first and must end with their own line break, since the next header is appended directly.
  static Answer Call(std::string_view method, const std::string& target, std::string_view body,
                     const std::string& who = "", const std::string& headers = "") {
    std::string h = headers;
    if (!who.empty()) h += "Authorization: " + data_->Tokens().at(who) + "\r\n";
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return server_->Call(method, target, h, body);
  }
  static Answer Post(const std::string& target, const json::object& body,
                     const std::string& headers = "") {
    return Call("POST", target, json::serialize(body), "", headers);
  }

  // The first mail to the address whose subject starts with the prefix that no earlier call
  // took.
  static std::optional<test::SmtpMail> NextMail(const std::string& to, const std::string& prefix) {
    // Mail arrives some time after the request is answered, so the mailbox is read again on each
    // try. The result stays empty if the wait ends without a match.
    std::optional<test::SmtpMail> found;
    test::WaitFor([&] {
      auto mails = peer_->Mails();
      for (size_t i = 0; i < mails.size(); ++i) {
        const auto& m = mails[i];
        // Positions identify mails, which works as long as the peer only appends. When bob asks
        // for a second code, the position of his first mail is already taken, so the old code is
        // not returned again. The recipient must be the sole one.
        if (!taken_.contains(i) && m.to == std::vector<std::string>{to} &&
            m.subject.starts_with(prefix)) {
          found = m;
          taken_.insert(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  struct Issued {
    std::string id;
    std::string password;
  };
  // Requests an OTP and reads its password from the mail that brings it.
  static Issued RequestOTP(const std::string& collection, const std::string& name) {
    const std::string email = name + "@example.com";
    auto a = Post(Path(collection, "request-otp"), {{"email", email}});
    EXPECT_EQ(a.status, 200) << a.text;
    // EXPECT does not end the function, so this return keeps a refused request from reaching the
    // missing "otpId" below.
    if (a.status != 200) return {};
    Issued issued{std::string(a.body.at("otpId").as_string()), ""};
    auto mail = NextMail(email, "OTP for ");
    EXPECT_TRUE(mail) << "no OTP mail for " << email << "\n" << server_->Stdout();
    if (!mail) return issued;
    std::smatch m;
    // Takes a run of exactly eight digits, bounded by a non-digit or an end of the text: "code
    // 12345678." gives 12345678, while nine digits in a row give no match.
    static const std::regex code(R"((?:^|\D)(\d{8})(?:\D|$))");
    EXPECT_TRUE(std::regex_search(mail->text, m, code)) << mail->text;
    if (!m.empty()) issued.password = m[1];
    EXPECT_NE(mail->html.find(issued.password), std::string::npos) << mail->html;
    return issued;
  }

  // The password is passed apart from the issued one so that a test can send a wrong guess with a
  // real id. The mfaId field is left out when empty.
  static Answer AuthWithOTP(const std::string& collection, const Issued& otp,
                            const std::string& password, const std::string& mfa_id = "") {
    json::object body{{"otpId", otp.id}, {"password", password}};
    if (!mfa_id.empty()) body["mfaId"] = mfa_id;
    return Post(Path(collection, "auth-with-otp"), body);
  }

  static inline test::SmtpPeer* peer_ = nullptr;
  static inline test::TempDir* cwd_ = nullptr;
  static inline test::AuthData* data_ = nullptr;
  static inline test::ServedKeldra* server_ = nullptr;
  static inline Answer setup_;
  static inline std::set<size_t> taken_;
};

TEST_F(OTPE2E, TheMailedCodeSignsInOnceAndVerifiesTheAddress) {
  const Issued otp = RequestOTP("members", "ann");
  ASSERT_FALSE(otp.password.empty());
  // Polled, so the test does not depend on the row being updated before the mail arrives.
  EXPECT_TRUE(test::WaitFor([&] {
    return server_->Query("SELECT sentTo FROM _otps WHERE id = '" + otp.id + "'") ==
           "ann@example.com";
  }));
  // Fixes the state beforehand: the change from 0 to 1 below must come from signing in with a code
  // that reached the address.
  ASSERT_EQ(server_->Query("SELECT verified FROM members WHERE id = '" + AuthId("ann") + "'"), "0");

  auto a = AuthWithOTP("members", otp, otp.password);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.at("record").at("email").as_string(), "ann@example.com");
  EXPECT_TRUE(a.body.at("record").at("verified").as_bool());
  EXPECT_FALSE(a.body.at("token").as_string().empty());
  EXPECT_EQ(server_->Query("SELECT verified FROM members WHERE id = '" + AuthId("ann") + "'"), "1");
  EXPECT_EQ(AuthWithOTP("members", otp, otp.password).status, 400);

  // An unknown address gets an id of the same shape and no mail.
  auto unknown = Post(Path("members", "request-otp"), {{"email", "nobody@example.com"}});
  ASSERT_EQ(unknown.status, 200);
  EXPECT_TRUE(std::regex_match(std::string(unknown.body.at("otpId").as_string()),
                               std::regex("[a-z0-9]{15}")));
}

TEST_F(OTPE2E, PasswordThenMailedCodeCompletesMFA) {
  auto first = Post(Path("guarded", "auth-with-password"),
                    {{"identity", "gil@example.com"}, {"password", "gil-password-1"}});
  // The password is right, yet the answer is 401: it carries an mfaId in place of a token, to be
  // sent with the second factor.
  ASSERT_EQ(first.status, 401) << first.text;
  const std::string mfa_id(first.body.at("mfaId").as_string());

  const Issued otp = RequestOTP("guarded", "gil");
  auto second = AuthWithOTP("guarded", otp, otp.password, mfa_id);
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body.at("record").at("id").as_string(), AuthId("gil"));
  // Counts the whole table, so it also relies on no other test leaving a half-finished sign-in
  // behind.
  EXPECT_EQ(server_->Query("SELECT count(*) FROM _mfas"), "0");
}

TEST_F(OTPE2E, GuessingDeletesTheOTPAndLimitsTheAddress) {
  const Issued otp = RequestOTP("members", "bob");
  // Picks a guess that cannot be the real code, even if that happens to be all zeros.
  const std::string wrong = otp.password == "00000000" ? "11111111" : "00000000";
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(AuthWithOTP("members", otp, wrong).status);
  // Four wrong guesses are plain failures; the fifth meets the limit, and the code is gone
  // afterwards.
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 400, 429}));
  EXPECT_EQ(server_->Query("SELECT count(*) FROM _otps WHERE id = '" + otp.id + "'"), "0");

  // A new code is still issued, but even the right password for it is refused, so the limit
  // outlives the deleted one. Otherwise asking for new codes would allow endless guessing.
  const Issued next = RequestOTP("members", "bob");
  auto refused = AuthWithOTP("members", next, next.password);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body.at("message").as_string(),
            "Too many attempts, please try again later with a new OTP.");
}

TEST_F(OTPE2E, ASignInFromANewDeviceIsMailedToTheRecord) {
  // Both sign-ins come from the same machine, so the User-Agent is what makes them look like two
  // devices.
  auto sign_in = [](const std::string& agent) {
    return Post(Path("members", "auth-with-password"),
                {{"identity", "cat@example.com"}, {"password", "cat-password-1"}},
                "User-Agent: " + agent + "\r\n");
  };
  ASSERT_EQ(sign_in("laptop").status, 200);
  ASSERT_EQ(sign_in("phone").status, 200);
  auto alert = NextMail("cat@example.com", "Login from a new location");
  ASSERT_TRUE(alert) << server_->Stdout();
  EXPECT_EQ(
      server_->Query("SELECT count(*) FROM _authOrigins WHERE recordRef = '" + AuthId("cat") + "'"),
      "2");
}

}  // namespace
}  // namespace kd
