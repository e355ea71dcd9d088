// A real SMTP server for the tests: npm smtp-server run by tests/support/smtp/smtp_peer.js on
// 127.0.0.1, recording every mail it accepts.
//
//   KD_SKIP_WITHOUT_SMTP_PEER();                 // GTEST_SKIP when node or the packages miss
//   kd::test::SmtpPeer peer;                     // plain SMTP, no TLS, no AUTH
//   ASSERT_TRUE(peer.started()) << peer.Stderr();
//   // point the server at it: PATCH /api/settings with peer.SettingsJSON() (a superuser call),
//   // or in-process: copy host(), port(), options() into the app's SMTP settings
//   auto mails = peer.WaitForMails(1);           // blocks up to 10 s for the first mail
//   ASSERT_EQ(mails.size(), 1u);
//   EXPECT_EQ(mails[0].subject, "...");  mails[0].to, .text, .html, .raw, .headers.at("from")
//
// Modes (SmtpPeerOptions::mode):
//   "plain"    no TLS offered: the simplest one for flows that only need the mail;
//   "starttls" STARTTLS offered on the plain connection;
//   "tls"      implicit TLS from the first byte (settings "tls": true).
// The TLS modes use the committed self-signed certificate CertFile() (127.0.0.1, ::1,
// localhost): a process that sends to them must trust it, which the server does when it runs
// with SSL_CERT_FILE=CertFile() in its environment (in-process: setenv before sending).
// With options.user set, AUTH is required with that user and password (PLAIN and LOGIN offered
// unless auth_methods narrows them).
//
// Not thread-safe; one peer per test (or per suite). The node process is killed on destruction.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/node_peer.h"
#include "support/test_support.h"

namespace kd::test {

struct SmtpAttachment {
  std::string filename;
  std::string content_type;
  std::string disposition;  // "attachment" or "inline"
  std::string cid;          // Content-ID with its angle brackets, or ""
  std::string content;      // decoded bytes
};

// One accepted mail, as the peer saw the conversation and as its MIME parser decoded it.
struct SmtpMail {
  std::string from;                            // envelope MAIL FROM
  std::vector<std::string> to;                 // envelope RCPT TO, in order
  std::string helo;                            // the name the client announced in EHLO/HELO
  bool secure = false;                         // whether the mail came over TLS
  std::string user;                            // authenticated user, or ""
  std::string auth_method;                     // "PLAIN", "LOGIN" or ""
  std::string subject;                         // decoded
  std::string text;                            // decoded plain-text part
  std::string html;                            // decoded HTML part
  std::map<std::string, std::string> headers;  // lower-case name -> decoded value
  std::vector<SmtpAttachment> attachments;
  std::string raw;  // the message as sent after DATA
  boost::json::value json;
};

struct SmtpPeerOptions {
  std::string mode = "plain";  // "plain", "starttls" or "tls"
  std::string user;            // non-empty: AUTH required
  std::string password;
  std::string auth_methods;  // e.g. "LOGIN"; empty: PLAIN and LOGIN
};

class SmtpPeer {
 public:
  static std::string Dir() {
    return (std::filesystem::path(__FILE__).parent_path() / "smtp").string();
  }
  static std::string CertFile() { return Dir() + "/test-cert.pem"; }

  // Why the peer cannot run on this machine, or "" when it can.
  static std::string Unavailable() {
    return NodePeerUnavailable(Dir(), {"smtp-server", "mailparser"}, "the SMTP test");
  }

  explicit SmtpPeer(SmtpPeerOptions options = {}) : options_(std::move(options)) {
    out_ = dir_.Join("mails.jsonl");
    std::vector<std::string> args{"--out", out_, "--mode", options_.mode};
    if (!options_.user.empty()) {
      args.insert(args.end(), {"--user", options_.user, "--password", options_.password});
    }
    if (!options_.auth_methods.empty()) {
      args.insert(args.end(), {"--auth-methods", options_.auth_methods});
    }
    peer_ = std::make_unique<NodePeer>(Dir() + "/smtp_peer.js", args, dir_.path());
    port_ = peer_->port();
  }

  bool started() const { return port_ > 0; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const SmtpPeerOptions& options() const { return options_; }
  std::string Stderr() const { return peer_->Stderr(); }

  // The "smtp" settings group that points at this peer (enabled, host, port, tls, credentials).
  boost::json::object SMTPSettings() const {
    boost::json::object smtp{{"enabled", true},
                             {"host", host()},
                             {"port", port_},
                             {"tls", options_.mode == "tls"},
                             {"username", options_.user},
                             {"password", options_.password}};
    return smtp;
  }
  // A PATCH /api/settings body with SMTPSettings() and a sender.
  std::string SettingsJSON(const std::string& sender_address = "sender@example.com",
                           const std::string& sender_name = "Sender") const {
    boost::json::object body{
        {"smtp", SMTPSettings()},
        {"meta", {{"senderAddress", sender_address}, {"senderName", sender_name}}}};
    return boost::json::serialize(body);
  }

  // Every mail received so far.
  std::vector<SmtpMail> Mails() const {
    std::vector<SmtpMail> mails;
    std::ifstream in(out_);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    size_t start = 0;
    // Only complete lines: the peer may be writing the next one.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text.substr(start, end - start), ec);
      if (!ec && v.is_object()) mails.push_back(FromJSON(std::move(v)));
    }
    return mails;
  }

  // Waits until at least n mails arrived (or the time ran out) and returns all of them.
  std::vector<SmtpMail> WaitForMails(size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<SmtpMail> mails;
    WaitFor(
        [&] {
          mails = Mails();
          return mails.size() >= n;
        },
        timeout);
    return mails;
  }

 private:
  static std::string Text(const boost::json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }

  static std::string Base64Decode(const std::string& in) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
      size_t index = kAlphabet.find(c);
      if (index == std::string::npos) continue;
      bits = (bits << 6) | static_cast<unsigned>(index);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xff));
      }
    }
    return out;
  }

  static SmtpMail FromJSON(boost::json::value v) {
    SmtpMail m;
    const auto& o = v.as_object();
    m.from = Text(o, "from");
    if (const auto* to = o.if_contains("to"); to != nullptr && to->is_array()) {
      for (const auto& r : to->as_array()) {
        if (r.is_string()) m.to.emplace_back(r.as_string());
      }
    }
    m.helo = Text(o, "helo");
    if (const auto* secure = o.if_contains("secure"); secure != nullptr && secure->is_bool()) {
      m.secure = secure->as_bool();
    }
    m.user = Text(o, "user");
    m.auth_method = Text(o, "authMethod");
    m.subject = Text(o, "subject");
    m.text = Text(o, "text");
    m.html = Text(o, "html");
    m.raw = Text(o, "raw");
    if (const auto* headers = o.if_contains("headers");
        headers != nullptr && headers->is_object()) {
      for (const auto& [name, value] : headers->as_object()) {
        if (value.is_string()) m.headers[std::string(name)] = std::string(value.as_string());
      }
    }
    if (const auto* list = o.if_contains("attachments"); list != nullptr && list->is_array()) {
      for (const auto& a : list->as_array()) {
        if (!a.is_object()) continue;
        const auto& ao = a.as_object();
        m.attachments.push_back({Text(ao, "filename"), Text(ao, "contentType"),
                                 Text(ao, "disposition"), Text(ao, "cid"),
                                 Base64Decode(Text(ao, "content"))});
      }
    }
    m.json = std::move(v);
    return m;
  }

  SmtpPeerOptions options_;
  TempDir dir_;
  std::string out_;
  std::unique_ptr<NodePeer> peer_;
  int port_ = 0;
};

}  // namespace kd::test

// Skips the current test (with the reason) when the SMTP peer cannot run here.
#define KD_SKIP_WITHOUT_SMTP_PEER()                                                      \
  do {                                                                                   \
    if (const std::string kd_why = ::kd::test::SmtpPeer::Unavailable(); !kd_why.empty()) \
      GTEST_SKIP() << kd_why;                                                            \
  } while (0)
