/*
 * Sends a message through an SMTP server with one libcurl transfer per call. Deliver checks the
 * host and addresses, composes the MIME text, sets up a fresh handle and lets libcurl pull the
 * text through ReadUpload. The helpers settle what depends on the server: SMTPURL builds the
 * address with the EHLO name as its path, and StartTLSPolicyFor decides whether a connection may
 * go on unencrypted. Strings, recipient list and upload position are locals of Deliver, which
 * keeps them alive until the transfer has ended.
 */
#include "tools/mailer/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tools/mailer/html_text.h"
#include "tools/mailer/mime.h"
#include "tools/strings/strings.h"

namespace kd::mailer {

namespace {

// A server that stops answering does not hold the sender forever; a slow link still may send
// large attachments.
constexpr long kConnectTimeoutSeconds = 30;
// Used with a limit of 1 byte per second: a transfer that stays slower than that for this long is
// aborted, so there is no cap on the total time.
constexpr long kLowSpeedSeconds = 60;

void GlobalInit() {
  // The once_flag makes concurrent first deliveries initialise libcurl a single time, before a
  // handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Copies no more than libcurl's buffer holds and no more than is left. Once everything is sent n
  // is 0, which libcurl takes as the end of the upload.
  const size_t n = std::min(size * count, upload->data->size() - upload->pos);
  std::memcpy(buffer, upload->data->data() + upload->pos, n);
  upload->pos += n;
  return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = strings::ToLowerASCII(host);
  // Brackets go before trailing dots, so "[::1]" becomes "::1" for inet_pton and "localhost."
  // becomes "localhost".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

StartTLSPolicy StartTLSPolicyFor(bool has_credentials, std::string_view host) {
  return has_credentials && !IsLoopbackHost(host) ? StartTLSPolicy::kRequire : StartTLSPolicy::kTry;
}

std::string SMTPURL(bool tls, std::string_view host, int port, std::string_view local_name) {
  std::string url = tls ? "smtps://" : "smtp://";
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    url += "[" + std::string(host) + "]";
  } else {
    url += host;
  }
  if (port > 0) url += ":" + std::to_string(port);
  url += "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : local_name) {
    if (c == '\r' || c == '\n') continue;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return url;
}

Result<> SMTPClient::Deliver(const Message& original) {
  if (Host.empty()) return Fail("smtp: no server host");
  // The host goes into the URL: nothing in it may start a path, a user part or a query.
  for (unsigned char c : Host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
      return Fail("smtp: invalid server host");
    }
  }
  if (auto valid = ValidateAddresses(original); !valid) return valid;
  const Message* message = &original;
  Message with_text;
  // A message with HTML alone gets a plain text derived from it. The copy is made just in this
  // case and must outlive the pointer to it.
  if (original.Text.empty() && !original.HTML.empty()) {
    with_text = original;
    with_text.Text = HtmlToText(original.HTML);
    message = &with_text;
  }
  auto raw = Compose(*message);
  if (!raw) return Fail(raw.error());

  GlobalInit();
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("smtp: curl_easy_init failed");
  CURL* h = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url = SMTPURL(TLS, Host, Port, LocalName);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }

  // Either field being set counts, so a lone password also makes encryption mandatory outside
  // loopback.
  const bool has_credentials = !Username.empty() || !Password.empty();
  const StartTLSPolicy policy = StartTLSPolicyFor(has_credentials, Host);
  if (TLS) {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  } else {
    curl_easy_setopt(
        h, CURLOPT_USE_SSL,
        static_cast<long>(policy == StartTLSPolicy::kRequire ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  if (has_credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, Username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
    curl_easy_setopt(
        h, CURLOPT_LOGIN_OPTIONS,
        strings::EqualFoldASCII(AuthMethod, kSMTPAuthLogin) ? "AUTH=LOGIN" : "AUTH=PLAIN");
  }

  const std::string from = "<" + message->From.Email + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  ListPtr recipients(nullptr, curl_slist_free_all);
  for (const auto* list : {&message->To, &message->Cc, &message->Bcc}) {
    for (const auto& a : *list) {
      curl_slist* next = curl_slist_append(recipients.get(), ("<" + a.Email + ">").c_str());
      if (next == nullptr) return Fail("smtp: out of memory");
      (void)recipients.release();
      // Appending to a non-empty list returns the same head, so the pointer is released first;
      // reset alone would free the list it is about to hold. When the append fails, the old list
      // is still owned and freed.
      recipients.reset(next);
    }
  }
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());

  // Upload and the recipient list are borrowed by libcurl, not copied, so both must stay in place
  // until curl_easy_perform returns.
  Upload upload{&*raw};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw->size()));

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return {};
  if (code == CURLE_USE_SSL_FAILED && !TLS && policy == StartTLSPolicy::kRequire) {
    return Fail("unencrypted connection");
  }
  // The buffer starts zeroed, so an empty one means libcurl left no detail and the general text
  // for the code is used.
  const std::string detail = *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
  return Failf("smtp: {}", detail);
}

}  // namespace kd::mailer
