/*
 * Checks the SMTP client in two ways: its policy and URL rules as plain functions, and whole sends
 * against a test server started by SmtpPeer. The sending tests start a peer, point a client at its
 * port, send a Message and compare what the peer recorded, from the envelope down to the decoded
 * parts. Failing sends are judged by their error text and, in several tests, by the peer having no
 * mail. Certificate trust is passed through the SSL_CERT_FILE environment variable, which is
 * shared by the whole process and therefore set just around the send.
 */
#include "tools/mailer/smtp.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/smtp_peer.h"

namespace kd::mailer {
namespace {

TEST(SMTPPolicyTest, CredentialsGoInClearOnlyToLoopback) {
  struct Case {
    bool credentials;
    std::string host;
    StartTLSPolicy want;
  } cases[] = {
      {false, "smtp.example.com", StartTLSPolicy::kTry},
      {true, "smtp.example.com", StartTLSPolicy::kRequire},
      {true, "localhost", StartTLSPolicy::kTry},
      {true, "LocalHost.", StartTLSPolicy::kTry},
      {true, "mail.localhost", StartTLSPolicy::kTry},
      {true, "127.0.0.1", StartTLSPolicy::kTry},
      {true, "127.8.9.10", StartTLSPolicy::kTry},
      {true, "::1", StartTLSPolicy::kTry},
      {true, "[::1]", StartTLSPolicy::kTry},
      {true, "128.0.0.1", StartTLSPolicy::kRequire},
      {true, "10.0.0.1", StartTLSPolicy::kRequire},
      {true, "::ffff:10.0.0.1", StartTLSPolicy::kRequire},
      {true, "localhost.example.com", StartTLSPolicy::kRequire},
      {true, "127.0.0.1.example.com", StartTLSPolicy::kRequire},
      {true, "", StartTLSPolicy::kRequire},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartTLSPolicyFor(c.credentials, c.host), c.want)
        << c.host << " credentials=" << c.credentials;
  }
}

// An IPv6 address gets brackets so that its colons are not read as the port separator, and port 0
// leaves the port out. In the last argument CR and LF are dropped and the rest is escaped: "my
// host\r\n/x" becomes "my host/x", then my%20host%2Fx.
TEST(SMTPPolicyTest, URL) {
  EXPECT_EQ(SMTPURL(false, "smtp.example.com", 587, ""), "smtp://smtp.example.com:587/");
  EXPECT_EQ(SMTPURL(true, "::1", 465, "box"), "smtps://[::1]:465/box");
  EXPECT_EQ(SMTPURL(false, "h", 0, "my host\r\n/x"), "smtp://h/my%20host%2Fx");
}

TEST(SMTPPolicyTest, AHostThatWouldChangeTheURLIsRefused) {
  // Placed in a URL unescaped, the slash would start a path, the @ would turn what precedes it
  // into a user name, and the question mark would start a query.
  for (const std::string host : {"mail.example.com/x", "user@mail.example.com", "a?b", "a b"}) {
    auto client = std::make_shared<SMTPClient>();
    client->Host = host;
    client->Port = 25;
    auto m = std::make_shared<Message>();
    m->From = {"", "sender@example.com"};
    m->To = {{"", "ann@example.com"}};
    auto sent = client->Send(m);
    ASSERT_FALSE(sent) << host;
    EXPECT_EQ(sent.error().Message(), "smtp: invalid server host") << host;
  }
}

// ---- against a real server

struct PeerCase {
  // Also becomes part of the gtest name and of the mail's subject, so it must be unique and made
  // of letters, digits and underscores.
  std::string name;
  // The client logs in with the user and password given here, so a case in this table cannot have
  // mismatched credentials.
  test::SmtpPeerOptions peer;
  // Encryption from the first byte. When false, the connection starts in clear and the client may
  // still upgrade it, which is why the starttls case expects a secure mail.
  bool tls = false;
  // Empty leaves the choice to the client, and the test then expects PLAIN if there is a user.
  std::string auth_method;
  bool trust = true;  // whether the test certificate is trusted
  // What arrives; when error is set, the send fails with a text containing it.
  bool secure = false;
  // The test returns right after checking this text, so secure has no effect in a case that sets
  // it.
  std::string error;
};

// gtest finds this function by argument lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SMTPClientTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(SMTPClientTest, Sends) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  const PeerCase& c = GetParam();
  test::SmtpPeer peer(c.peer);
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  if (c.trust) {
    // Must be in place before Send, since the certificate is checked during the handshake.
    setenv("SSL_CERT_FILE", test::SmtpPeer::CertFile().c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }

  auto client = std::make_shared<SMTPClient>();
  client->Host = peer.host();
  client->Port = peer.port();
  client->TLS = c.tls;
  client->Username = c.peer.user;
  client->Password = c.peer.password;
  client->AuthMethod = c.auth_method;
  // The line break must not reach the server, where it would end the greeting command early; the
  // helo check below expects the bare name.
  client->LocalName = "client.test\r\n";
  auto m = std::make_shared<Message>();
  m->From = {"Sender", "sender@example.com"};
  m->To = {{"Ann", "ann@example.com"}};
  m->Cc = {{"", "cc@example.com"}};
  m->Bcc = {{"", "bcc@example.com"}};
  m->Subject = "Héllo " + c.name;
  m->HTML = "<p>Hello</p><p>Click <a href=\"x\">here</a></p>";
  auto sent = client->Send(m);
  // Done before the first assertion that follows the send, because a failing ASSERT leaves the
  // function and would let the setting leak into later tests.
  unsetenv("SSL_CERT_FILE");
  if (!c.error.empty()) {
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().Message().find(c.error), std::string::npos) << sent.error().Message();
    return;
  }
  ASSERT_TRUE(sent) << sent.error().Message();
  auto mails = peer.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u) << peer.Stderr();
  const auto& mail = mails[0];
  EXPECT_EQ(mail.from, "sender@example.com");
  // The envelope lists To, Cc and Bcc in that order, which is how the Bcc recipient gets the mail
  // without being named in it.
  EXPECT_EQ(mail.to,
            (std::vector<std::string>{"ann@example.com", "cc@example.com", "bcc@example.com"}));
  EXPECT_EQ(mail.helo, "client.test");
  EXPECT_EQ(mail.secure, c.secure);
  EXPECT_EQ(mail.user, c.peer.user);
  EXPECT_EQ(mail.auth_method,
            c.peer.user.empty() ? "" : (c.auth_method.empty() ? "PLAIN" : c.auth_method));
  EXPECT_EQ(mail.subject, "Héllo " + c.name);
  EXPECT_EQ(mail.html, m->HTML);
  // The plain alternative derived from the HTML.
  EXPECT_EQ(mail.text, "Hello\nClick [here](x)");
  EXPECT_EQ(mail.headers.count("bcc"), 0u);
  // Searching the raw mail also catches the address in a place other than a Bcc header.
  EXPECT_EQ(mail.raw.find("bcc@example.com"), std::string::npos);
  EXPECT_TRUE(mail.headers.at("message-id").ends_with("@example.com>"))
      << mail.headers.at("message-id");
}

INSTANTIATE_TEST_SUITE_P(
    Peer, SMTPClientTest,
    ::testing::Values(
        PeerCase{"plain", {"plain", "", "", ""}, false, "", true, false, ""},
        PeerCase{"starttls", {"starttls", "", "", ""}, false, "", true, true, ""},
        PeerCase{"implicit", {"tls", "", "", ""}, true, "", true, true, ""},
        PeerCase{"starttls_plain_auth",
                 {"starttls", "u1", "p1", "PLAIN"},
                 false,
                 "PLAIN",
                 true,
                 true,
                 ""},
        PeerCase{"starttls_login_auth",
                 {"starttls", "u1", "p1", "LOGIN"},
                 false,
                 "LOGIN",
                 true,
                 true,
                 ""},
        PeerCase{
            "implicit_login_auth", {"tls", "u1", "p1", "LOGIN"}, true, "LOGIN", true, true, ""},
        PeerCase{"implicit_default_auth", {"tls", "u1", "p1", ""}, true, "", true, true, ""},
        // No STARTTLS on offer: credentials may still go to a loopback server.
        PeerCase{"loopback_clear_auth", {"plain", "u1", "p1", ""}, false, "", true, false, ""},
        // The certificate is checked: an untrusted one stops the send.
        PeerCase{"untrusted_certificate", {"tls", "", "", ""}, true, "", false, true, "smtp:"},
        PeerCase{"untrusted_starttls", {"starttls", "", "", ""}, false, "", false, true, "smtp:"}),
    [](const auto& info) { return info.param.name; });

TEST(SMTPClientErrorsTest, RefusedPasswordAndInvalidAddresses) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  test::SmtpPeer peer({"plain", "u1", "right", ""});
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  auto client = std::make_shared<SMTPClient>();
  client->Host = "127.0.0.1";
  client->Port = peer.port();
  client->Username = "u1";
  client->Password = "wrong";
  auto m = std::make_shared<Message>();
  m->From = {"", "sender@example.com"};
  m->To = {{"", "ann@example.com"}};
  auto sent = client->Send(m);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Message().starts_with("smtp: ")) << sent.error().Message();

  // Addresses are checked before anything is sent.
  m->To = {{"", "ann@example.com>\r\nRCPT TO:<x@y.z"}};
  // The client still has the wrong password, so getting the address error instead of a login error
  // shows which check comes first. Let through, the line break in the address would end one
  // command and add a second recipient.
  sent = client->Send(m);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find("invalid mail address"), std::string::npos);
  // There is no Cc or Bcc either, so the message now has no recipient at all.
  m->To.clear();
  EXPECT_FALSE(client->Send(m));
  EXPECT_TRUE(peer.Mails().empty());
}

// This machine's own name, when it resolves to 127.0.0.1: a server name the client cannot tell
// from a remote one, that still reaches the peer.
std::string HostNameOnLoopback() {
  // The buffer is zeroed and its last byte withheld from gethostname, because a name that is cut
  // short may come back without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || *name == '\0') return "";
  addrinfo hints{};
  // Limits the results to IPv4, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  bool loopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  freeaddrinfo(found);
  // A name that the client itself takes for loopback, such as localhost, would be allowed
  // credentials in clear and so could not show the refusal.
  return loopback && !IsLoopbackHost(name) ? name : "";
}

TEST(SMTPClientErrorsTest, NoCredentialsInClearToANonLoopbackName) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  const std::string name = HostNameOnLoopback();
  if (name.empty()) GTEST_SKIP() << "the host name does not resolve to 127.0.0.1 only";
  test::SmtpPeer peer({"plain", "u1", "p1", ""});
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  auto client = std::make_shared<SMTPClient>();
  client->Host = name;
  client->Port = peer.port();
  client->Username = "u1";
  client->Password = "p1";
  client->AuthMethod = "LOGIN";
  auto m = std::make_shared<Message>();
  m->From = {"", "sender@example.com"};
  m->To = {{"", "ann@example.com"}};
  auto sent = client->Send(m);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "unencrypted connection");
  // Without credentials the same server takes the mail in clear.
  client->Username.clear();
  client->Password.clear();
  // The same client moves to a second peer that was given no user. AuthMethod is still LOGIN, so
  // this also shows that a method without a user name does not demand encryption.
  test::SmtpPeer open_peer;
  client->Port = open_peer.port();
  ASSERT_TRUE(client->Send(m)) << "a plain send to the same name";
  EXPECT_EQ(open_peer.WaitForMails(1).size(), 1u);
  // The first peer stayed up throughout, so an empty list means that the refused send delivered
  // nothing to it.
  EXPECT_TRUE(peer.Mails().empty());
}

TEST(SMTPClientHookTest, OnSendChangesTheMessageOrStopsTheSend) {
  KD_SKIP_WITHOUT_SMTP_PEER();
  test::SmtpPeer peer;
  ASSERT_TRUE(peer.started()) << peer.Stderr();
  auto client = std::make_shared<SMTPClient>();
  client->Host = peer.host();
  client->Port = peer.port();
  // The handler runs before the mail goes out: returning an error ends the send, and e.Next() lets
  // it continue with the changes made here. The streams are created inside the handler, so a send
  // that passes through gets unread ones.
  client->OnSend().BindFunc([](SendEvent& e) -> Result<> {
    if (e.message->Subject == "stop") return Fail("stopped by a handler");
    e.message->Subject += " (changed)";
    e.message->Attachments["notes.txt"] = std::make_shared<std::istringstream>("some notes");
    // The length is explicit because the content ends in two zero bytes: eight bytes plus two make
    // 10, and a string built from the bare literal would stop at the first zero.
    e.message->InlineAttachments["logo.png"] =
        std::make_shared<std::istringstream>(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    return e.Next();
  });
  auto m = std::make_shared<Message>();
  m->From = {"", "sender@example.com"};
  m->To = {{"", "ann@example.com"}};
  m->Subject = "stop";
  auto sent = client->Send(m);
  ASSERT_FALSE(sent);
  // The handler's text comes back unchanged, without the "smtp: " prefix seen on server errors.
  EXPECT_EQ(sent.error().Message(), "stopped by a handler");

  m->Subject = "go";
  m->Text = "plain only";
  m->HTML = "<p>see <img src=\"cid:logo.png\"></p>";
  ASSERT_TRUE(client->Send(m));
  auto mails = peer.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "go (changed)");
  // Text that the caller supplies is kept, and no alternative is derived from the HTML.
  EXPECT_EQ(mails[0].text, "plain only");
  ASSERT_EQ(mails[0].attachments.size(), 2u);
  std::map<std::string, test::SmtpAttachment> by_name;
  // Indexed by file name so that the checks do not depend on the order of the parts. A missing
  // name would yield an empty entry and a readable mismatch.
  for (const auto& a : mails[0].attachments) by_name[a.filename] = a;
  EXPECT_EQ(by_name["notes.txt"].content, "some notes");
  EXPECT_EQ(by_name["notes.txt"].disposition, "attachment");
  EXPECT_EQ(by_name["logo.png"].content, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_EQ(by_name["logo.png"].content_type, "image/png");
  EXPECT_EQ(by_name["logo.png"].disposition, "inline");
  // The header puts the identifier in angle brackets, while the cid: link in the HTML names it
  // without them.
  EXPECT_EQ(by_name["logo.png"].cid, "<logo.png>");
}

}  // namespace
}  // namespace kd::mailer
