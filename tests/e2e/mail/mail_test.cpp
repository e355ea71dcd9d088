// The mails of a running server: the settings' test mail through a real SMTP server (STARTTLS
// with AUTH LOGIN, implicit TLS with AUTH PLAIN), dev-mode printing, and the sendmail path with a
// recording stand-in program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/auth_fixture.h"
#include "support/raw_client.h"
#include "support/served_keldra.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"

namespace kd::test {
namespace {

// `keldra serve` on a free port with the given environment and global flags, on a data directory
// seeded by AuthData (superuser token "root").
class MailServer {
 public:
  // The initializers rely on the order of the members: cwd_ exists first, data_ seeds the
  // directory in it, and only then is server_ started on it.
  MailServer(std::vector<std::string> env, std::vector<std::string> flags = {})
      : data_(std::make_unique<AuthData>(cwd_.Join("qm_kd_data"))),
        server_(cwd_.path(), std::move(env), flags) {}

  // An empty address means the server did not come up. Tests assert this before their first call.
  bool started() const { return !server_.address().empty(); }
  std::string Stdout() const { return server_.Stdout(); }
  std::string Stderr() const { return server_.Stderr(); }

  struct Answer {
    int status = 0;
    boost::json::value body;
  };
  // who is a key of the seeded tokens; an empty one sends no Authorization header. The JSON
  // content type is added only when there is a body.
  Answer Call(std::string_view method, std::string_view target, const std::string& who,
              const std::string& body = "") const {
    std::string headers;
    if (!who.empty()) headers += "Authorization: " + data_->Tokens().at(who) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto answer = server_.Call(method, target, headers, body);
    return {answer.status, std::move(answer.body)};
  }
  Answer TestEmail(const std::string& body, const std::string& who = "root") const {
    return Call("POST", "/api/settings/test/email", who, body);
  }
  // Points the running server at the peer through the settings API, with no restart. The values
  // come back in the mails: localName as the greeting name, appName in the subjects and appURL in
  // the links. ASSERT_EQ needs a void function, and a failure leaves only this method, not the
  // calling test.
  void UsePeer(const SmtpPeer& peer, const std::string& auth_method) const {
    auto smtp = peer.SMTPSettings();
    smtp["authMethod"] = auth_method;
    smtp["localName"] = "keldra.test";
    boost::json::object body{{"smtp", smtp},
                             {"meta",
                              {{"appName", "Mail Test"},
                               {"appURL", "https://mail.example.com"},
                               {"senderName", "Mail Test"},
                               {"senderAddress", "noreply@example.com"}}}};
    auto answer = Call("PATCH", "/api/settings", "root", boost::json::serialize(body));
    ASSERT_EQ(answer.status, 200) << boost::json::serialize(answer.body);
  }

 private:
  // The order of these three is also the order of construction, and it must stay so for the
  // constructor to work.
  TempDir cwd_;
  std::unique_ptr<AuthData> data_;
  ServedKeldra server_;
};

// The JSON body for TestEmail. An empty collection is left out of the object rather than sent as
// an empty string, so the server falls back on its own choice.
std::string Body(const std::string& email, const std::string& template_name,
                 const std::string& collection = "") {
  boost::json::object o{{"email", email}, {"template", template_name}};
  if (!collection.empty()) o["collection"] = collection;
  return boost::json::serialize(o);
}

// One server is used with two peers in turn: first all five templates over STARTTLS, then the
// console output for those mails, then a switch of the settings to the implicit TLS peer.
TEST(MailE2ETest, TestMailsOverStartTLSAndImplicitTLSWithDevPrintingMasked) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  SmtpPeer starttls({"starttls", "mailer", "login-secret", "LOGIN"});
  SmtpPeer implicit({"tls", "mailer", "plain-secret", "PLAIN"});
  ASSERT_TRUE(starttls.started() && implicit.started()) << starttls.Stderr() << implicit.Stderr();
  // SSL_CERT_FILE names the file OpenSSL takes its trusted roots from, here the peer's
  // certificate, so that the TLS connection to the peer can be verified.
  MailServer server({"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + SmtpPeer::CertFile()}, {"--dev"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  server.UsePeer(starttls, "LOGIN");

  struct Case {
    // to is both the requested address and the expected recipient. text stops where the token
    // would begin, since that part differs from run to run.
    std::string template_name, collection, subject, to, text;
  } cases[] = {
      {"verification", "members", "Verify your Mail Test email", "ann@example.com",
       "[Verify](https://mail.example.com/_/#/auth/confirm-verification/"},
      {"password-reset", "", "Reset your Mail Test password", "root@example.com",
       "[Reset password](https://mail.example.com/_/#/auth/confirm-password-reset/"},
      {"email-change", "members", "Confirm your Mail Test new email address", "new@example.com",
       "[Confirm new email](https://mail.example.com/_/#/auth/confirm-email-change/"},
      {"otp", "", "OTP for Mail Test", "root@example.com", "Your one-time password is: 123456"},
      {"login-alert", "members", "Login from a new location", "ann@example.com",
       "from a new location"},
  };
  // The mails are requested one after the other, so mails[i] below can be compared with cases[i].
  for (const auto& c : cases) {
    auto answer = server.TestEmail(Body(c.to, c.template_name, c.collection));
    EXPECT_EQ(answer.status, 204) << c.template_name << " " << boost::json::serialize(answer.body);
  }
  auto mails = starttls.WaitForMails(std::size(cases));
  ASSERT_EQ(mails.size(), std::size(cases)) << server.Stderr();
  std::vector<std::string> tokens;
  for (size_t i = 0; i < mails.size(); ++i) {
    const auto& mail = mails[i];
    const auto& c = cases[i];
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.to, std::vector<std::string>{c.to});
    EXPECT_EQ(mail.from, "noreply@example.com");
    EXPECT_TRUE(mail.secure) << "STARTTLS was offered and must be used";
    EXPECT_EQ(mail.user, "mailer");
    EXPECT_EQ(mail.auth_method, "LOGIN");
    EXPECT_EQ(mail.helo, "keldra.test");
    EXPECT_NE(mail.text.find(c.text), std::string::npos) << c.template_name << "\n" << mail.text;
    std::smatch m;
    // Captures what stands between the action and the closing bracket of the text link:
    // ".../confirm-verification/abc.def)" gives "abc.def". The word after "confirm-" may hold
    // hyphens, as in confirm-password-reset.
    if (std::regex_search(mail.text, m, std::regex(R"(/confirm-[a-z-]+/([\w.-]+)\))"))) {
      tokens.push_back(m[1]);
    }
  }
  // Verification, password reset and email change carry a confirmation link; the one-time password
  // and the login alert do not.
  ASSERT_EQ(tokens.size(), 3u);
  // The default template inside the layout.
  EXPECT_NE(mails[0].html.find("Thank you for joining us at Mail Test."), std::string::npos);

  // The console shows each mail, but no token, code or confirmation link.
  ASSERT_TRUE(WaitFor([&] {
    // Counts the "Mail sent" entries, moving on one character after each hit. The wait ends only
    // when there is one for each case, so the checks for absent tokens below look at the output
    // for all five mails and not at a part of it.
    const std::string out = server.Stdout();
    size_t count = 0;
    for (size_t p = out.find("Mail sent"); p != std::string::npos;
         p = out.find("Mail sent", p + 1)) {
      ++count;
    }
    return count == std::size(cases);
  })) << server.Stdout();
  const std::string console = server.Stdout();
  EXPECT_NE(console.find("├─ To: new@example.com"), std::string::npos) << console;
  EXPECT_NE(console.find("├─ Subject: OTP for Mail Test"), std::string::npos);
  EXPECT_NE(console.find("[hidden token]"), std::string::npos);
  // These are the very tokens found in the delivered mails, so the mails must contain them while
  // the console must not.
  for (const auto& token : tokens) EXPECT_EQ(console.find(token), std::string::npos) << token;
  // The code that the one-time password mail was shown to carry above.
  EXPECT_EQ(console.find("123456"), std::string::npos);

  // Implicit TLS with AUTH PLAIN.
  server.UsePeer(implicit, "PLAIN");
  // UsePeer comes first and this turns on TLS from the first byte. The patch names only that one
  // key; the host, port and login set just before have to survive it, or the mail would not reach
  // this peer.
  auto tls = server.Call("PATCH", "/api/settings", "root", R"({"smtp":{"tls":true}})");
  ASSERT_EQ(tls.status, 200);
  ASSERT_EQ(server.TestEmail(Body("ann@example.com", "login-alert")).status, 204);
  auto over_tls = implicit.WaitForMails(1);
  ASSERT_EQ(over_tls.size(), 1u) << server.Stderr();
  EXPECT_TRUE(over_tls[0].secure);
  EXPECT_EQ(over_tls[0].auth_method, "PLAIN");
  EXPECT_EQ(over_tls[0].subject, "Login from a new location");
}

// Goes from the outside in: who may ask, then which fields are accepted, then what is answered
// when valid input meets a failing connection.
TEST(MailE2ETest, TestMailValidationRightsAndSendFailures) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  SmtpPeer peer;
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  MailServer server({"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  server.UsePeer(peer, "");

  // No token gives 401, while ann's token is known but not a superuser's and gives 403.
  EXPECT_EQ(server.TestEmail(Body("a@example.com", "otp"), "").status, 401);
  EXPECT_EQ(server.TestEmail(Body("a@example.com", "otp"), "ann").status, 403);

  struct Case {
    std::string body;
    // The complete set of expected errors: the size is compared as well, so an extra field in the
    // answer fails the case.
    std::map<std::string, std::string> codes;  // field -> code
  } cases[] = {
      {"{}", {{"email", "validation_required"}, {"template", "validation_required"}}},
      {Body("not-an-email", "otp"), {{"email", "validation_is_email"}}},
      {Body(std::string(250, 'a') + "@example.com", "otp"),
       {{"email", "validation_length_out_of_range"}}},
      {Body("a@example.com", "welcome"), {{"template", "validation_in_invalid"}}},
      {Body("a@example.com", "otp", "notes"),
       {{"collection", "validation_invalid_auth_collection"}}},
      {Body("a@example.com", "otp", "missing"),
       {{"collection", "validation_invalid_auth_collection"}}},
  };
  // The long address has 250 + 12 = 262 characters and is reported for its length, not its form.
  // The last two cases expect the same code for a collection of the wrong type and for one that
  // does not exist.
  for (const auto& c : cases) {
    auto answer = server.TestEmail(c.body);
    // A fatal check, because the lines below read the body as an error object.
    ASSERT_EQ(answer.status, 400) << c.body;
    const auto& o = answer.body.as_object();
    EXPECT_EQ(o.at("message").as_string(), "Failed to send the test email.") << c.body;
    const auto& data = o.at("data").as_object();
    EXPECT_EQ(data.size(), c.codes.size()) << boost::json::serialize(data);
    for (const auto& [field, code] : c.codes) {
      ASSERT_TRUE(data.contains(field)) << c.body << " " << boost::json::serialize(data);
      EXPECT_EQ(data.at(field).at("code").as_string(), code) << c.body;
    }
    if (c.codes.count("collection")) {
      EXPECT_EQ(data.at("collection").at("message").as_string(),
                "Must be a valid auth collection id or name.");
    }
  }

  // A server that is not there: the raw error.
  auto closed = server.Call("PATCH", "/api/settings", "root",
                            R"({"smtp":{"port":)" + std::to_string(FreePort()) + "}}");
  // Only the port has changed, to one where nothing listens. The body sent next is valid, so its
  // failure comes from the connection and not from validation.
  ASSERT_EQ(closed.status, 200);
  auto failed = server.TestEmail(Body("a@example.com", "verification"));
  ASSERT_EQ(failed.status, 400);
  const std::string message(failed.body.at("message").as_string());
  // The text after the line break is the error of the SMTP client itself; data stays empty because
  // no field is to blame.
  EXPECT_TRUE(message.starts_with("Failed to send the test email. Raw error: \nsmtp: ")) << message;
  EXPECT_TRUE(failed.body.at("data").as_object().empty());
  // The peer was reachable during all the rejected requests above, so this also shows that none of
  // them led to a mail.
  EXPECT_TRUE(peer.Mails().empty());
}

// A sendmail on PATH that stores its arguments (one a line) and its standard input.
class SendmailStandIn {
 public:
  // Writes a shell script named sendmail into its own directory. "$@" in quotes keeps an argument
  // with spaces on one line, and each run overwrites both files, so they hold the last call only.
  SendmailStandIn() {
    const std::string script = dir_.Join("sendmail");
    // The stream is a temporary and closed at the end of the statement; a script still open for
    // writing could not be executed.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                          << Args() << "\ncat > " << dir_.Join("stdin") << "\n";
    chmod(script.c_str(), 0755);
  }
  std::string Dir() const { return dir_.path(); }
  std::string Args() const { return dir_.Join("args"); }
  std::string Stdin() const { return dir_.Join("stdin"); }

 private:
  TempDir dir_;
};

bool RealSendmailInstalled() {
  return access("/usr/sbin/sendmail", X_OK) == 0 || access("/usr/bin/sendmail", X_OK) == 0;
}

TEST(MailE2ETest, SendmailGetsNoRecipientOnItsCommandLine) {
  if (RealSendmailInstalled()) GTEST_SKIP() << "a real sendmail would be found first";
  SendmailStandIn standin;
  MailServer server({"PATH=" + standin.Dir() + ":/usr/bin:/bin"});
  ASSERT_TRUE(server.started()) << server.Stderr();

  auto answer = server.TestEmail(Body("ann@example.com", "password-reset", "members"));
  ASSERT_EQ(answer.status, 204) << boost::json::serialize(answer.body);
  // With -t sendmail takes the recipients from the message headers, and -i keeps a line with a
  // single dot from ending the message. The exact comparison rules out an address among the
  // arguments.
  EXPECT_EQ(ReadFile(standin.Args()), "-t\n-i\n");
  const std::string in = ReadFile(standin.Stdin());
  // The leading line break ties the match to the start of a header line. Content-Type is the first
  // line and has none before it, hence starts_with for that one.
  EXPECT_NE(in.find("\nTo: ann@example.com\n"), std::string::npos) << in;
  // UsePeer was not called here, so the application name and the sender are those of the seeded
  // settings.
  EXPECT_NE(in.find("\nSubject: Reset your Acme password\n"), std::string::npos) << in;
  EXPECT_NE(in.find("From: Support <support@example.com>\n"), std::string::npos) << in;
  EXPECT_TRUE(in.starts_with("Content-Type: text/html; charset=UTF-8\n")) << in;
  EXPECT_NE(in.find("/_/#/auth/confirm-password-reset/"), std::string::npos);

  // An address that a program would read as an option never reaches it.
  std::remove(standin.Args().c_str());
  auto option = server.TestEmail(Body("-oQ/tmp/x@example.com", "otp"));
  EXPECT_EQ(option.status, 400) << boost::json::serialize(option.body);
  EXPECT_FALSE(std::ifstream(standin.Args()).good());
}

TEST(MailE2ETest, NoSendmailAnywhere) {
  if (RealSendmailInstalled()) GTEST_SKIP() << "a real sendmail is installed";
  // An empty directory as the whole PATH, together with the skip above, leaves no place where a
  // sendmail could be found.
  TempDir empty;
  MailServer server({"PATH=" + empty.path()});
  ASSERT_TRUE(server.started()) << server.Stderr();
  auto answer = server.TestEmail(Body("ann@example.com", "otp"));
  // The server itself has started without a mail program; the lack of one shows only when a mail
  // is to be sent.
  ASSERT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body.at("message").as_string(),
            "Failed to send the test email. Raw error: \nFailed to locate a sendmail executable "
            "path.");
}

}  // namespace
}  // namespace kd::test
