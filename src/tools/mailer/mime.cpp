/*
 * Turns a Message into the complete text of a mail. Compose builds the body from the inside out as
 * Part values, each container wrapping the previous root, then gathers the headers, and finally
 * joins both. Header values pass through the encoders (EncodeHeaderText, EncodePhrase) before
 * FoldHeader breaks them into lines, and contents pass through QuotedPrintable or Base64Lines.
 * Reading an attachment or checking an extra header name can fail, and Compose then returns the
 * error instead of a partial message.
 */
#include "tools/mailer/mime.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <sstream>
#include <vector>

#include "tools/http/mime.h"
#include "tools/security/base64.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"

namespace kd::mailer {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// An encoded word may be 75 characters long: "=?UTF-8?q?" and "?=" take 12 of them.
constexpr size_t kMaxEncodedPayload = 75 - 12;
// Shared by both body encodings. It is a multiple of 4, so each full base64 line holds 19 whole
// groups.
constexpr size_t kMaxLine = 76;
constexpr size_t kBoundaryRandom = 28;
constexpr size_t kMessageIdRandom = 15;

bool IsPrintableASCII(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Line breaks of a header value become spaces: a value never starts a new header.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Q-encoding of the characters of a phrase (RFC 2047 5(3)): the safe set in every position.
void AppendQ(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
        c == '*' || c == '+' || c == '-' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('_');
    } else {
      out += {'=', kHex[c >> 4], kHex[c & 15]};
    }
  }
}

size_t QLength(std::string_view bytes) {
  std::string tmp;
  AppendQ(tmp, bytes);
  return tmp.size();
}

// The length of the UTF-8 sequence that starts with this byte (1 for stray bytes).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

// Encoded words, each holding whole characters.
std::string EncodeWords(std::string_view text) {
  std::vector<std::string> words;
  std::string payload;
  for (size_t i = 0; i < text.size();) {
    // Clamped to the rest of the text, because a sequence may be cut off at the end.
    size_t n = std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, n);
    // The encoded length decides. A two-byte character such as "é" takes 6 characters ("=C3=A9"),
    // so ten of them fill 60 of 63 and the eleventh starts a new word.
    if (!payload.empty() && payload.size() + QLength(ch) > kMaxEncodedPayload) {
      words.push_back(std::move(payload));
      payload.clear();
    }
    AppendQ(payload, ch);
    i += n;
  }
  if (!payload.empty() || words.empty()) words.push_back(std::move(payload));
  std::string out;
  for (const auto& w : words) {
    // Decoders drop the space between adjacent encoded words, so it adds nothing to the text, and
    // it gives FoldHeader a place to fold. Spaces of the text itself travel as "_" inside the
    // words.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?q?" + w + "?=";
  }
  return out;
}

bool NeedsEncoding(std::string_view text) {
  for (unsigned char c : text) {
    if (!IsPrintableASCII(c)) return true;
  }
  // Plain text holding "=?" could be taken for the start of an encoded word, so it is encoded too.
  return text.find("=?") != std::string_view::npos;
}

// RFC 5322 atext and spaces.
bool IsAtomOrSpace(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') {
    return true;
  }
  // The period is not in the set, so a name like "J. Doe" ends up quoted by EncodePhrase.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A parameter of a Content-Type or Content-Disposition header: quoted when plain ASCII, else the
// RFC 2231 extended form.
std::string FileParam(std::string_view key, std::string_view filename) {
  // A quote or backslash selects the extended form, which avoids escaping inside the quoted
  // string. "é.txt" under the key filename becomes filename*=UTF-8''%C3%A9.txt.
  bool plain = !filename.empty();
  for (unsigned char c : filename) {
    if (!IsPrintableASCII(c) || c == '"' || c == '\\') plain = false;
  }
  if (plain) return fmt::format("{}=\"{}\"", key, filename);
  std::string out = std::string(key) + "*=UTF-8''";
  for (unsigned char c : filename) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A MIME entity: its header lines (each ending in CRLF) and its encoded body (no final CRLF).
struct Part {
  std::string headers;
  std::string body;
};

// Wraps the parts in a container that is a Part itself, so containers nest. The CRLF after each
// body belongs to the next delimiter line, which is why bodies must not bring a final one; the
// last delimiter carries an extra "--".
Part Multipart(std::string_view subtype, const std::vector<Part>& parts,
               const std::string& boundary) {
  Part out;
  out.headers =
      fmt::format("Content-Type: multipart/{};\r\n boundary=\"{}\"\r\n", subtype, boundary);
  for (const auto& p : parts) {
    out.body += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  }
  out.body += "--" + boundary + "--";
  return out;
}

Part TextPart(std::string_view type, std::string_view text) {
  return {fmt::format("Content-Type: {}; charset=UTF-8\r\nContent-Transfer-Encoding: "
                      "quoted-printable\r\n",
                      type),
          QuotedPrintable(text)};
}

Result<std::string> ReadAll(const std::string& name, const Reader& reader) {
  if (!reader) return Failf("mailer: attachment \"{}\" has no content stream", name);
  // Reads from the stream's current position to its end and leaves it consumed, so composing the
  // same Message again needs fresh or rewound streams.
  std::string content{std::istreambuf_iterator<char>(*reader), std::istreambuf_iterator<char>()};
  if (reader->bad()) return Failf("mailer: failed to read attachment \"{}\"", name);
  return content;
}

Result<Part> AttachmentPart(const std::string& name, const Reader& reader, bool inline_part) {
  auto content = ReadAll(name, reader);
  if (!content) return Fail(content.error());
  // Line breaks must be gone before the name is placed in any header line below.
  const std::string clean = OneLine(name);
  std::string type(http::TypeByExtension(clean));
  // The content is examined only when the extension yields no type.
  if (type.empty()) type = std::string(http::DetectContentType(*content));
  Part p;
  p.headers = fmt::format("Content-Type: {};\r\n {}\r\n", type, FileParam("name", clean));
  p.headers += fmt::format("Content-Disposition: {};\r\n {}\r\n",
                           inline_part ? "inline" : "attachment", FileParam("filename", clean));
  if (inline_part) {
    std::string id;
    for (char c : clean) {
      // The id keeps only printable ASCII without angle brackets, so a file "é1.png" has the id
      // "1.png", and the HTML has to refer to that form.
      if (c != '<' && c != '>' && IsPrintableASCII(static_cast<unsigned char>(c))) id += c;
    }
    p.headers += "Content-ID: <" + id + ">\r\n";
  }
  p.headers += "Content-Transfer-Encoding: base64\r\n";
  p.body = Base64Lines(*content);
  return p;
}

Result<> ValidHeaderName(std::string_view name) {
  if (name.empty()) return Fail("mailer: empty header name");
  for (unsigned char c : name) {
    // A colon would end the name early, and a space or line break would corrupt the header line.
    if (c <= 0x20 || c >= 0x7f || c == ':') {
      return Fail("mailer: invalid header name (it must be printable ASCII without \":\")");
    }
  }
  return {};
}

std::string JoinAddresses(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += FormatAddress(a);
  }
  return out;
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  // Line breaks are replaced before the test; as unprintable characters they would otherwise force
  // plain ASCII text into encoded words.
  const std::string line = OneLine(text);
  return NeedsEncoding(line) ? EncodeWords(line) : line;
}

std::string EncodePhrase(std::string_view name) {
  const std::string line = OneLine(name);
  // Encoding is tested first because encoded words are not recognised inside a quoted string. Of
  // the rest, "Ann Lee" stays bare, while "Lee, Ann" is quoted so that its comma does not separate
  // two addresses.
  if (NeedsEncoding(line)) return EncodeWords(line);
  bool atoms = true;
  for (unsigned char c : line) atoms = atoms && IsAtomOrSpace(c);
  if (atoms) return line;
  std::string out = "\"";
  for (char c : line) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FormatAddress(const Address& address) {
  if (address.Name.empty()) return address.Email;
  // Only the name is encoded; the address goes in as given and has to be valid beforehand.
  return EncodePhrase(address.Name) + " <" + address.Email + ">";
}

std::string QuotedPrintable(std::string_view body) {
  std::string out;
  size_t line = 0;  // characters on the current output line
  auto put = [&](std::string_view token) {
    // A token is never split across lines. With 73 characters on the line, "=3D" would make 76 and
    // leave no room for the "=", so the soft break comes first.
    if (line + token.size() > kMaxLine - 1) {  // room for the soft break's "="
      out += "=\r\n";
      line = 0;
    }
    out += token;
    line += token.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    // Only "\n" and "\r\n" count as line breaks; a lone "\r" falls through and is written as
    // "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    // Whitespace at the end of a line may be stripped in transit, so a space or tab there is
    // written as "=20" or "=09". The end of the body counts as a line end.
    const bool at_line_end = i + 1 == body.size() || body[i + 1] == '\n' ||
                             (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
    if ((c == ' ' || c == '\t') && !at_line_end) {
      put(std::string_view(body.data() + i, 1));
    } else if (c >= 33 && c <= 126 && c != '=') {
      put(std::string_view(body.data() + i, 1));
    } else {
      const char encoded[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(encoded, 3));
    }
  }
  return out;
}

std::string Base64Lines(std::string_view data) {
  const std::string encoded = security::Base64Encode(data);
  std::string out;
  // Two extra characters for each full line: 200 encoded characters need 2 breaks, and 200 / 76 *
  // 2 = 4.
  out.reserve(encoded.size() + encoded.size() / kMaxLine * 2);
  for (size_t i = 0; i < encoded.size(); i += kMaxLine) {
    // The break goes between lines only, which keeps the result free of a final CRLF as Part
    // requires.
    if (i > 0) out += "\r\n";
    out.append(encoded, i, kMaxLine);
  }
  return out;
}

std::string FoldHeader(std::string_view name, std::string_view value) {
  constexpr size_t kFoldAt = 78;
  const std::string text = std::string(name) + ": " + std::string(value);
  // Chunks start at the first space of each run of spaces, so a fold never leaves a line of
  // spaces only; the first chunk holds the name.
  std::vector<std::string_view> chunks;
  size_t start = 0;
  // The scan starts past ": ", so the first word of the value always stays on the line with the
  // name. For "To: a b" the only place to fold is the space before "b".
  for (size_t i = name.size() + 2; i < text.size(); ++i) {
    if (text[i] == ' ' && text[i - 1] != ' ') {
      chunks.emplace_back(text.data() + start, i - start);
      start = i;
    }
  }
  chunks.emplace_back(text.data() + start, text.size() - start);
  std::string out;
  size_t line = 0;
  for (std::string_view chunk : chunks) {
    // Only trailing spaces of the value can form a blank chunk; it stays on the current line even
    // beyond the limit.
    const bool blank = chunk.find_first_not_of(' ') == std::string_view::npos;
    // Each later chunk keeps its leading space, which marks the new line as a continuation, so
    // unfolding only has to remove the CRLF. A single word longer than the limit is left whole.
    if (line > 0 && line + chunk.size() > kFoldAt && !blank) {
      out += "\r\n";
      line = 0;
    }
    out += chunk;
    line += chunk.size();
  }
  return out + "\r\n";
}

std::string FormatDate(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // UTC matches the fixed "+0000" below, and the name tables keep the day and month in English
  // whatever the locale.
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> NewMessageId(std::string_view sender_email,
                                        const std::function<std::string(size_t)>& random) {
  const size_t at = sender_email.find('@');
  if (at == std::string_view::npos || sender_email.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string unique =
      random ? random(kMessageIdRandom) : security::PseudorandomString(kMessageIdRandom);
  return "<" + unique + "@" + std::string(sender_email.substr(at + 1)) + ">";
}

Result<std::string> Compose(const Message& message, const ComposeOptions& options) {
  auto random =
      options.random ? options.random : [](size_t n) { return security::PseudorandomString(n); };
  // Each call draws a new value, so nested containers get different boundaries. Inner containers
  // draw first and the Message-ID last, an order that matters when options.random is a fixed
  // sequence.
  auto boundary = [&] { return "=_" + random(kBoundaryRandom); };

  // ---- body
  std::vector<Part> bodies;
  if (!message.Text.empty()) bodies.push_back(TextPart("text/plain", message.Text));
  if (!message.HTML.empty()) bodies.push_back(TextPart("text/html", message.HTML));
  // A message with neither text nor HTML still gets one empty plain part, so there is always a
  // root to wrap.
  if (bodies.empty()) bodies.push_back(TextPart("text/plain", ""));
  // The plain text comes before the HTML because mail clients prefer the last alternative they can
  // show.
  Part root = bodies.size() == 1 ? bodies.front() : Multipart("alternative", bodies, boundary());
  if (!message.InlineAttachments.empty()) {
    // The body so far goes in first: a multipart/related takes its first part as the main
    // document, and the parts after it as what that document refers to.
    std::vector<Part> related{root};
    for (const auto& [name, reader] : message.InlineAttachments) {
      auto p = AttachmentPart(name, reader, true);
      if (!p) return Fail(p.error());
      related.push_back(std::move(*p));
    }
    root = Multipart("related", related, boundary());
  }
  if (!message.Attachments.empty()) {
    std::vector<Part> mixed{root};
    for (const auto& [name, reader] : message.Attachments) {
      auto p = AttachmentPart(name, reader, false);
      if (!p) return Fail(p.error());
      mixed.push_back(std::move(*p));
    }
    root = Multipart("mixed", mixed, boundary());
  }

  // ---- headers: ours in a fixed order, each replaced by an extra header of the same name
  std::vector<std::pair<std::string, std::string>> headers;
  if (!message.From.Email.empty()) headers.emplace_back("From", FormatAddress(message.From));
  if (!message.To.empty()) headers.emplace_back("To", JoinAddresses(message.To));
  if (!message.Cc.empty()) headers.emplace_back("Cc", JoinAddresses(message.Cc));
  headers.emplace_back("Subject", EncodeHeaderText(message.Subject));
  headers.emplace_back("Date", FormatDate(options.date.value_or(std::chrono::system_clock::now())));
  // Looked up before the main loop, so no id is generated when the caller brings one; that one
  // then goes among the extra headers, after MIME-Version.
  bool has_message_id = false;
  for (const auto& [name, value] : message.Headers) {
    has_message_id = has_message_id || strings::EqualFoldASCII(name, "Message-ID");
  }
  if (!has_message_id) {
    if (auto id = NewMessageId(message.From.Email, random)) headers.emplace_back("Message-ID", *id);
  }
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, value] : message.Headers) {
    // The name is checked before the skip below, so even a header that would be dropped can fail
    // the whole message.
    if (auto valid = ValidHeaderName(name); !valid) return Fail(valid.error());
    if (strings::EqualFoldASCII(name, "Bcc") || strings::EqualFoldASCII(name, "MIME-Version") ||
        strings::HasPrefixFoldASCII(name, "Content-")) {
      continue;
    }
    bool replaced = false;
    for (auto& [own, own_value] : headers) {
      // The standard header keeps its place and spelling and only its value changes. The map tells
      // "Subject" from "subject", so both may match here, and the later one in map order wins. An
      // extra "To" on a message without To recipients finds no match and is added instead.
      if (strings::EqualFoldASCII(own, name)) {
        own_value = EncodeHeaderText(value);
        replaced = true;
      }
    }
    if (!replaced) extra.emplace_back(name, EncodeHeaderText(value));
  }

  std::string out;
  for (const auto& [name, value] : headers) out += FoldHeader(name, value);
  out += "MIME-Version: 1.0\r\n";
  for (const auto& [name, value] : extra) out += FoldHeader(name, value);
  // The root's own headers close the header block; the empty line then separates it from the body,
  // whose missing final CRLF is added at the end.
  out += root.headers;
  out += "\r\n";
  out += root.body;
  out += "\r\n";
  return out;
}

}  // namespace kd::mailer
