/*
 * Builds the client that delivers the application's mail and renders the console summary of a
 * message. NewMailClient picks the transport from the settings and hands it to BindOnMailerSend,
 * which nests the application's OnMailerSend chain inside the client's own send hook, so handlers
 * see a mail before the transport does. In dev mode the final step prints FormatDevMail's text,
 * whose subject, headers and body have gone through MaskMailSecrets.
 */
#include "core/app/mail_client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <ctime>

#include "core/app/events.h"
#include "core/settings/settings.h"
#include "tools/mailer/sendmail.h"
#include "tools/mailer/smtp.h"
#include "tools/osutils/terminal.h"

namespace kd::core {

namespace {

std::string Addresses(const std::vector<mailer::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a.Name.empty() ? a.Email : a.Name + " <" + a.Email + ">";
  }
  return out;
}

// The names come out in the map's sorted order. The readers are not touched, so printing a mail
// uses up none of the attachment data still to be sent.
std::string Names(const std::map<std::string, mailer::Reader>& files) {
  std::string out;
  for (const auto& [name, reader] : files) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

void PrintDevMail(const mailer::Message& message) {
  osutils::PrintColored(stdout, FormatDevMail(message, std::chrono::system_clock::now()),
                        osutils::kGrey);
}

void BindOnMailerSend(const App& app, const std::shared_ptr<mailer::BaseMailer>& client) {
  // The handler is stored in the client's own hook, so a shared pointer captured there would make
  // the client own itself and never be freed.
  std::weak_ptr<mailer::BaseMailer> weak = client;
  client->OnSend().Bind({[app, weak](mailer::SendEvent& send) -> Result<> {
                           auto self = weak.lock();
                           MailerEvent event{{}, app, self, send.message};
                           return app.OnMailerSend().Trigger(
                               event, [&send, &self](MailerEvent& e) -> Result<> {
                                 if (!e.message) return Fail("mailer: no message to send");
                                 // send.Next() works on send.message, so a message replaced by a
                                 // handler must be put back first.
                                 send.message = e.message;
                                 if (e.app.IsDev()) PrintDevMail(*e.message);
                                 // Only a different, non-null mailer takes over, and the rest of
                                 // this client's chain is then not run. Otherwise send.Next()
                                 // continues the send already under way instead of starting a new
                                 // one on the same client.
                                 if (e.mailer && e.mailer != self) return e.mailer->Send(e.message);
                                 return send.Next();
                               });
                         },
                         kMailerOnSendHandlerId, 0});
}

}  // namespace

std::shared_ptr<mailer::Mailer> NewMailClient(const App& app) {
  const auto settings = app.Settings();
  std::shared_ptr<mailer::BaseMailer> client;
  if (settings && settings->SMTP.Enabled) {
    auto smtp = std::make_shared<mailer::SMTPClient>();
    smtp->TLS = settings->SMTP.TLS;
    smtp->Port = settings->SMTP.Port;
    smtp->Host = settings->SMTP.Host;
    smtp->Username = settings->SMTP.Username;
    smtp->Password = settings->SMTP.Password;
    smtp->AuthMethod = settings->SMTP.AuthMethod;
    smtp->LocalName = settings->SMTP.LocalName;
    client = std::move(smtp);
  } else {
    client = std::make_shared<mailer::Sendmail>();
  }
  BindOnMailerSend(app, client);
  return client;
}

std::string MaskMailSecrets(std::string_view text) {
  // Signed tokens: three base64url parts joined by dots.
  static const RE2 kToken(R"([A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})");
  // A number standing alone as a word or an element's text, as one-time passwords do.
  static const RE2 kCode(R"((^|[\s>])[0-9]{4,}($|[\s<.,;:!?)]))");
  std::string out(text);
  // Tokens go first: in 1234567890.abcdefghij.abcdefghij the code pattern would take the leading
  // digits, and the two parts left would no longer match as a token.
  RE2::GlobalReplace(&out, kToken, "[hidden token]");
  // The two groups put back the characters around the number: >123456< becomes >[hidden code]<,
  // while A1234 stays as it is because a letter precedes the digits.
  RE2::GlobalReplace(&out, kCode, R"(\1[hidden code]\2)");
  return out;
}

std::string FormatDevMail(const mailer::Message& message,
                          std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Mail sent\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const mailer::Address& from = message.From;
  out +=
      "├─ From: " + (from.Name.empty() ? from.Email : from.Name + " <" + from.Email + ">") + "\n";
  out += "├─ To: " + Addresses(message.To) + "\n";
  out += "├─ Cc: " + Addresses(message.Cc) + "\n";
  out += "├─ Bcc: " + Addresses(message.Bcc) + "\n";
  out += "├─ Subject: " + MaskMailSecrets(message.Subject) + "\n";
  if (!message.Headers.empty()) {
    std::string headers;
    for (const auto& [name, value] : message.Headers) {
      if (!headers.empty()) headers += "; ";
      headers += name + ": " + value;
    }
    out += "├─ Headers: " + MaskMailSecrets(headers) + "\n";
  }
  if (!message.Attachments.empty()) out += "├─ Attachments: " + Names(message.Attachments) + "\n";
  if (!message.InlineAttachments.empty()) {
    out += "├─ InlineAttachments: " + Names(message.InlineAttachments) + "\n";
  }
  const bool text = !message.Text.empty();
  out += text ? "└─ Text:\n" : "└─ HTML:\n";
  const std::string body = MaskMailSecrets(text ? message.Text : message.HTML);
  size_t start = 0;
  // With <= an empty body still prints one indented blank line. For "a\r\nb" (size 4) the first
  // pass ends at 2 and prints "a" without the \r, the second covers 3 to 4 and prints "b", and
  // start becomes 5, which ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "        ";
    out += line;
    out += "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace kd::core
