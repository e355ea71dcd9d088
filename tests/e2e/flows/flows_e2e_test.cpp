// The account flows of the real executable over loopback, its mail going to a real SMTP server:
// each flow is started through the API, its token read out of the link of the mail received,
// and completed through the API. Data: auth_fixture.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/auth_fixture.h"
#include "support/served_keldra.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using test::AuthId;

std::string Path(const std::string& collection, const std::string& action) {
  return "/api/collections/" + collection + "/" + action;
}

class FlowsE2E : public test::ServedSuite<FlowsE2E, test::AuthData> {
 protected:
  static void SetUpTestSuite() {
    if (!test::SmtpPeer::Unavailable().empty()) return;
    ServedSuite::SetUpTestSuite();
    peer_ = new test::SmtpPeer();
    configured_ = peer_->started() &&
                  Call("PATCH", "/api/settings", "root", peer_->SettingsJSON()).status == 200;
  }
  static void TearDownTestSuite() {
    if (!peer_) return;
    delete peer_;
    peer_ = nullptr;
    ServedSuite::TearDownTestSuite();
  }
  void SetUp() override {
    KD_SKIP_WITHOUT_SMTP_PEER();
    ServedSuite::SetUp();
    ASSERT_TRUE(configured_) << peer_->Stderr();
  }

  static Answer Post(const std::string& collection, const std::string& action,
                     const json::object& body, const std::string& who = "") {
    return Call("POST", Path(collection, action), who, json::serialize(body));
  }

  static Answer SignIn(const std::string& collection, const std::string& identity,
                       const std::string& password) {
    return Post(collection, "auth-with-password", {{"identity", identity}, {"password", password}});
  }

  // The mails received for the address so far.
  static std::vector<test::SmtpMail> MailsTo(const std::string& address) {
    std::vector<test::SmtpMail> found;
    for (auto& mail : peer_->Mails()) {
      if (std::find(mail.to.begin(), mail.to.end(), address) != mail.to.end()) {
        found.push_back(std::move(mail));
      }
    }
    return found;
  }
  static bool WaitForMailsTo(const std::string& address, size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return test::WaitFor([&] { return MailsTo(address).size() >= n; }, timeout);
  }

  // The token of the mail's link to the dashboard page of the action.
  static std::string LinkToken(const test::SmtpMail& mail, const std::string& action) {
    const std::regex link("#/auth/" + action + "/([A-Za-z0-9_.-]+)");
    std::smatch m;
    if (std::regex_search(mail.html, m, link) || std::regex_search(mail.text, m, link)) return m[1];
    return "";
  }

  // The guard of a record is set once the send has returned, just after the peer took the mail.
  static void LetTheSendReturn() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

  static std::string Code(const Answer& a, const std::string& key) {
    const auto* data = a.body.is_object() ? a.body.as_object().if_contains("data") : nullptr;
    if (!data || !data->is_object() || !data->as_object().contains(key)) return a.text;
    return std::string(data->at(key).at("code").as_string());
  }

  static inline test::SmtpPeer* peer_ = nullptr;
  static inline bool configured_ = false;
};

TEST_F(FlowsE2E, VerificationThroughTheMailedLink) {
  auto requested = Post("members", "request-verification", {{"email", "ann@example.com"}});
  ASSERT_EQ(requested.status, 204) << requested.text;
  ASSERT_TRUE(WaitForMailsTo("ann@example.com", 1)) << server_->Stdout();
  const auto mail = MailsTo("ann@example.com").at(0);
  const std::string token = LinkToken(mail, "confirm-verification");
  ASSERT_FALSE(token.empty()) << mail.html;

  auto confirmed = Post("members", "confirm-verification", {{"token", token}});
  EXPECT_EQ(confirmed.status, 204) << confirmed.text;
  EXPECT_EQ(server_->Query("SELECT verified FROM members WHERE id = '" + AuthId("ann") + "'"), "1");
  // A verified record asks in vain.
  EXPECT_EQ(Post("members", "request-verification", {{"email", "ann@example.com"}}).status, 204);
  EXPECT_FALSE(WaitForMailsTo("ann@example.com", 2, std::chrono::seconds(1)));
}

TEST_F(FlowsE2E, ResendGuardsHoldBackASecondMail) {
  ASSERT_EQ(Post("members", "request-verification", {{"email", "bob@example.com"}}).status, 204);
  ASSERT_TRUE(WaitForMailsTo("bob@example.com", 1));
  ASSERT_EQ(Post("agents", "request-password-reset", {{"email", "zed.real@example.com"}}).status,
            204);
  ASSERT_TRUE(WaitForMailsTo("zed.real@example.com", 1));
  LetTheSendReturn();

  auto again = Post("members", "request-verification", {{"email", "bob@example.com"}});
  EXPECT_EQ(again.status, 204);
  EXPECT_TRUE(again.text.empty());
  EXPECT_EQ(Post("agents", "request-password-reset", {{"email", "zed.real@example.com"}}).status,
            204);
  EXPECT_FALSE(WaitForMailsTo("bob@example.com", 2, std::chrono::seconds(1)));
  EXPECT_FALSE(WaitForMailsTo("zed.real@example.com", 2, std::chrono::milliseconds(100)));
}

TEST_F(FlowsE2E, UnknownAddressesAreAnsweredAlikeWithoutAMail) {
  for (const char* action : {"request-verification", "request-password-reset"}) {
    SCOPED_TRACE(action);
    auto a = Post("members", action, {{"email", "nobody@example.com"}});
    EXPECT_EQ(a.status, 204);
    EXPECT_TRUE(a.text.empty());
  }
  // A mail requested afterwards arrives; none went to the unknown address before it.
  ASSERT_EQ(Post("guarded", "request-verification", {{"email", "gil@example.com"}}).status, 204);
  ASSERT_TRUE(WaitForMailsTo("gil@example.com", 1));
  EXPECT_TRUE(MailsTo("nobody@example.com").empty());
}

TEST_F(FlowsE2E, PasswordResetThroughTheMailedLink) {
  // uma is not verified, and her collection lets only verified records sign in.
  ASSERT_EQ(Post("vips", "request-password-reset", {{"email", "uma@example.com"}}).status, 204);
  ASSERT_TRUE(WaitForMailsTo("uma@example.com", 1));
  const std::string token = LinkToken(MailsTo("uma@example.com").at(0), "confirm-password-reset");
  ASSERT_FALSE(token.empty());

  const json::object reset{
      {"token", token}, {"password", "uma-new-password"}, {"passwordConfirm", "uma-new-password"}};
  auto done = Post("vips", "confirm-password-reset", reset);
  ASSERT_EQ(done.status, 204) << done.text;
  // The old token stopped working with the reset it made.
  auto replay = Post("vips", "confirm-password-reset", reset);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(Code(replay, "token"), "validation_invalid_token");

  // The mail reached her, so she is verified now and may sign in.
  auto signed_in = SignIn("vips", "uma@example.com", "uma-new-password");
  EXPECT_EQ(signed_in.status, 200) << signed_in.text;
  EXPECT_EQ(SignIn("vips", "uma@example.com", "uma-password-1").status, 400);
  EXPECT_EQ(Call("POST", Path("vips", "auth-refresh"), "uma").status, 401);  // her old session
}

TEST_F(FlowsE2E, EmailChangeThroughTheMailedLink) {
  auto requested =
      Post("members", "request-email-change", {{"newEmail", "cat.new@example.com"}}, "cat");
  ASSERT_EQ(requested.status, 204) << requested.text;
  // Sent within the request: it is there already.
  ASSERT_TRUE(WaitForMailsTo("cat.new@example.com", 1));
  EXPECT_TRUE(MailsTo("cat@example.com").empty());
  const std::string token = LinkToken(MailsTo("cat.new@example.com").at(0), "confirm-email-change");
  ASSERT_FALSE(token.empty());

  auto wrong = Post("members", "confirm-email-change", {{"token", token}, {"password", "nope"}});
  EXPECT_EQ(Code(wrong, "password"), "validation_invalid_password");
  auto done =
      Post("members", "confirm-email-change", {{"token", token}, {"password", "cat-password-1"}});
  ASSERT_EQ(done.status, 204) << done.text;
  EXPECT_EQ(SignIn("members", "cat.new@example.com", "cat-password-1").status, 200);
  EXPECT_EQ(SignIn("members", "cat@example.com", "cat-password-1").status, 400);
  EXPECT_EQ(server_->Query("SELECT verified FROM members WHERE id = '" + AuthId("cat") + "'"), "1");
}

}  // namespace
}  // namespace kd
