// MIME composition of a Message (RFC 5322 headers, RFC 2045-2047 encodings, RFC 2231 file names).
//
// Structure: the plain and HTML bodies as multipart/alternative (a single part when only one of
// them is set), wrapped in multipart/related with the inline attachments (Content-ID = the file
// name, so the HTML refers to them as "cid:name"), wrapped in multipart/mixed with the regular
// attachments; each container only when it has something to hold. Bodies are quoted-printable,
// attachments base64, so the "=_" boundaries can never occur inside a part.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/mailer/message.h"

namespace kd::mailer {

// An unstructured header value (Subject, extra headers): line breaks become spaces; the text stays
// as it is when it is printable ASCII without "=?", otherwise it becomes RFC 2047 Q-encoded UTF-8
// words of at most 75 characters, separated by spaces.
std::string EncodeHeaderText(std::string_view text);

// A display name: as it is when it holds only letters, digits, spaces and the atom characters; a
// quoted string when it is other printable ASCII; RFC 2047 encoded words otherwise.
std::string EncodePhrase(std::string_view name);

// "name <email>" with the name encoded as a phrase, or the bare address without a name.
std::string FormatAddress(const Address& address);

// Quoted-printable (RFC 2045) of a body: "\n" and "\r\n" become hard line breaks (CRLF), lines of
// at most 76 characters with soft breaks, trailing spaces encoded.
std::string QuotedPrintable(std::string_view body);

// Base64 in lines of 76 characters separated by CRLF.
std::string Base64Lines(std::string_view data);

// Folds a header line "Name: value" at spaces so that its lines stay within 78 characters where
// the words allow; the result ends with CRLF. Unfolding gives the line back unchanged.
std::string FoldHeader(std::string_view name, std::string_view value);

// The date in the RFC 5322 form, in UTC ("Sun, 03 Jan 2027 12:00:00 +0000").
std::string FormatDate(std::chrono::system_clock::time_point time);

// "<15 letters and digits@domain>" when the sender address holds exactly one "@", else nothing.
// The letters and digits come from random when given (not secret), else a pseudorandom source.
std::optional<std::string> NewMessageId(std::string_view sender_email,
                                        const std::function<std::string(size_t)>& random = {});

struct ComposeOptions {
  // Random letters and digits (boundaries, the Message-ID); not secret.
  std::function<std::string(size_t length)> random;
  // The Date header; now when absent.
  std::optional<std::chrono::system_clock::time_point> date;
};

// The whole message, headers and body, with CRLF line ends. Text and HTML are used as they are
// (the caller derives the plain text first if it wants one). Headers: From, To, Cc, Subject, Date,
// Message-ID (unless an extra header names one, compared without case, or the sender has no
// single "@"), MIME-Version, then the extra headers by name; an extra header with the name of
// one of the first ones takes its place, and extra Bcc, MIME-Version and Content-* headers are
// dropped (Bcc recipients are never named in the message). Fails on an invalid header name or
// an attachment that cannot be read.
Result<std::string> Compose(const Message& message, const ComposeOptions& options = {});

}  // namespace kd::mailer
