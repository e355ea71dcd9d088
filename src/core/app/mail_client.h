// The application's mail client, and the dev-mode summary of every mail it sends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/app.h"

namespace kd::mailer {
class Mailer;
struct Message;
}  // namespace kd::mailer

namespace kd::core {

inline constexpr char kMailerOnSendHandlerId[] = "__kdMailerOnSend__";

// A new client for the current settings: SMTP when it is enabled, otherwise the local sendmail
// program. Its send hook fires OnMailerSend (app, client, message); the chain's final step takes
// the message as the handlers left it, prints the dev-mode summary and sends it through the
// event's mailer when a handler replaced it, else through this client.
std::shared_ptr<mailer::Mailer> NewMailClient(const App& app);

// The dev-mode summary: time, "Mail sent", the headers and the body with every signed token,
// stand-alone number of four or more digits (one-time passwords) and so every confirmation link
// masked. The console is no place for a code that signs in or resets a password.
std::string FormatDevMail(const mailer::Message& message,
                          std::chrono::system_clock::time_point when);

// The text with signed tokens and stand-alone runs of four or more digits replaced.
std::string MaskMailSecrets(std::string_view text);

}  // namespace kd::core
