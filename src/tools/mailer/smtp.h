// SMTPClient: sends over SMTP with libcurl (implicit TLS or STARTTLS, AUTH PLAIN or LOGIN, the
// EHLO name), the MIME message composed by mime.h.
//
// Credentials never travel in clear: they are sent only over implicit TLS, after STARTTLS, or to
// a loopback server. When the server offers no STARTTLS in that case the send fails with
// "unencrypted connection" before any credential is sent. Server certificates are verified
// against the system's trust store, or the file named by SSL_CERT_FILE when that is set.
#pragma once

#include <string>
#include <string_view>

#include "tools/mailer/mailer.h"

namespace kd::mailer {

inline constexpr char kSMTPAuthPlain[] = "PLAIN";
inline constexpr char kSMTPAuthLogin[] = "LOGIN";

class SMTPClient : public BaseMailer {
 public:
  bool TLS = false;  // implicit TLS from the first byte (else STARTTLS when offered)
  int Port = 0;
  std::string Host;
  std::string Username;
  std::string Password;
  std::string AuthMethod;  // "LOGIN" or "PLAIN" (the default)
  std::string LocalName;   // the EHLO name; empty: the machine's host name

 protected:
  Result<> Deliver(const Message& message) override;
};

// Whether the server name is the local machine by its literal form: "localhost" (or a name
// under it), an IPv4 address in 127.0.0.0/8, or ::1 (bracketed or not). Names are not resolved.
bool IsLoopbackHost(std::string_view host);

// How a plain connection (no implicit TLS) uses STARTTLS: kTry upgrades when the server offers
// it and goes on in clear otherwise; kRequire fails without it. Required exactly when
// credentials would otherwise be sent in clear to a server that is not loopback.
enum class StartTLSPolicy { kTry, kRequire };
StartTLSPolicy StartTLSPolicyFor(bool has_credentials, std::string_view host);

// The SMTP URL of the client's server ("smtps://host:port/localname" or "smtp://..."): IPv6
// literals bracketed, the local name percent-encoded without its line breaks.
std::string SMTPURL(bool tls, std::string_view host, int port, std::string_view local_name);

}  // namespace kd::mailer
