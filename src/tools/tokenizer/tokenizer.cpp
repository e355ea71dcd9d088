/*
 * Pulls characters one at a time from a text or a stream and cuts them into trimmed tokens.
 * Control runs inward: ScanAll repeats Scan, which calls ReadToken for raw text and Trim for its
 * edges; ReadToken asks Next for characters, and Next asks AtEnd whether bytes remain. AtEnd is
 * the one place that refills buffer_ and resets data_ and pos_, so a view into the buffer must be
 * used before the next read. Read errors travel back up as failed results, while malformed UTF-8
 * is carried along as bytes with an invalid code.
 */
#include "tools/tokenizer/tokenizer.h"

#include "tools/types/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kd::tokenizer {
namespace {

// Lies above U+10FFFF, so it equals no real character: malformed bytes match no quote, parenthesis
// or white space and simply stay in the token.
constexpr char32_t kInvalidChar = 0xFFFFFFFF;

// Number of bytes of the UTF-8 sequence a lead byte starts (0: not a lead byte).
size_t SequenceLength(uint8_t b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; likewise
  // 0xF5 and above would exceed U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The code point of a complete sequence, or kInvalidChar when it is malformed.
char32_t Decode(std::string_view bytes) {
  auto b0 = static_cast<uint8_t>(bytes[0]);
  size_t n = SequenceLength(b0);
  // The length must match exactly, so a truncated sequence is invalid, and so is an ASCII byte
  // followed by another one. Trim relies on this when it probes two bytes at once.
  if (n == 0 || n != bytes.size()) return kInvalidChar;
  if (n == 1) return b0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if (!IsContinuation(static_cast<uint8_t>(bytes[i]))) return kInvalidChar;
    cp = (cp << 6) | (static_cast<uint8_t>(bytes[i]) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by n. E0 80 80 decodes to 0, below 0x800,
  // and is rejected as overlong.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return kInvalidChar;
  }
  return cp;
}

bool IsTrimmedSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

bool IsQuote(char32_t c) { return c == '"' || c == '\'' || c == '`'; }


}  // namespace

// Reads nothing yet: data_ starts empty, so the first AtEnd call fills the buffer.
Tokenizer::Tokenizer(std::istream& in, Options options)
    : options_(std::move(options)), in_(&in), buffer_(kBufferSize, '\0') {}

// in_ stays null, which tells AtEnd that there is nothing to refill from once the text is used up.
Tokenizer::Tokenizer(std::string_view text, Options options)
    : options_(std::move(options)), data_(text) {}

Tokenizer& Tokenizer::Separators(std::vector<char32_t> separators) {
  options_.separators = std::move(separators);
  return *this;
}

Tokenizer& Tokenizer::KeepSeparator(bool keep) {
  options_.keep_separator = keep;
  return *this;
}

Tokenizer& Tokenizer::KeepEmptyTokens(bool keep) {
  options_.keep_empty_tokens = keep;
  return *this;
}

Tokenizer& Tokenizer::IgnoreParenthesis(bool ignore) {
  options_.ignore_parenthesis = ignore;
  return *this;
}

Result<bool> Tokenizer::AtEnd() {
  if (pos_ < data_.size()) return false;
  // A short read sets the end-of-file flag, so the stream is no longer good once the last partial
  // buffer is consumed. Only the bad state counts as an error.
  if (in_ == nullptr || !in_->good()) {
    if (in_ != nullptr && in_->bad()) return Fail("cannot read the tokenizer input");
    return true;
  }
  in_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  if (in_->bad()) return Fail("cannot read the tokenizer input");
  data_ = std::string_view(buffer_.data(), static_cast<size_t>(in_->gcount()));
  pos_ = 0;
  // When the input length is an exact multiple of the buffer size, the stream still looks good
  // after the last full buffer; the following read then returns zero bytes, and that marks the
  // end.
  return data_.empty();
}

Result<std::optional<Tokenizer::Char>> Tokenizer::Next() {
  auto end = AtEnd();
  if (!end) return Fail(end.error());
  if (*end) return std::nullopt;
  auto lead = static_cast<uint8_t>(data_[pos_]);
  size_t n = SequenceLength(lead);
  if (n <= 1) {
    // ASCII, or a byte that cannot start a character: passed on alone.
    Char c{n == 1 ? lead : kInvalidChar, data_.substr(pos_, 1)};
    ++pos_;
    return c;
  }
  // Take the continuation bytes that are there, across a refill when the buffer ends first.
  pending_.assign(1, static_cast<char>(lead));
  ++pos_;
  while (pending_.size() < n) {
    end = AtEnd();
    if (!end) return Fail(end.error());
    // The byte that breaks a sequence is not consumed. For E2 followed by "A", this call returns
    // E2 alone as invalid and the next one returns "A", so a separator after broken bytes still
    // separates.
    if (*end || !IsContinuation(static_cast<uint8_t>(data_[pos_]))) break;
    pending_ += data_[pos_++];
  }
  return Char{Decode(pending_), pending_};
}

bool Tokenizer::IsSeparator(char32_t c) const {
  return std::find(options_.separators.begin(), options_.separators.end(), c) !=
         options_.separators.end();
}

std::string_view Tokenizer::Trim(std::string_view token) const {
  // Separators are exempt so that, with a space as separator and keep_separator set, the kept
  // space survives trimming.
  auto trimmable = [this](char32_t c) { return IsTrimmedSpace(c) && !IsSeparator(c); };
  // The trimmed characters are ASCII or two-byte sequences starting with 0xC2.
  auto char_at = [](std::string_view s, size_t pos, size_t len) {
    return pos + len <= s.size() ? Decode(s.substr(pos, len)) : kInvalidChar;
  };
  while (!token.empty()) {
    if (trimmable(char_at(token, 0, 1))) {
      token.remove_prefix(1);
    } else if (trimmable(char_at(token, 0, 2))) {
      token.remove_prefix(2);
    } else {
      break;
    }
  }
  while (!token.empty()) {
    // A lone 0x85 or 0xA0 byte does not decode, so the last byte of a longer character such as C3
    // A0 is not cut off by mistake.
    if (trimmable(char_at(token, token.size() - 1, 1))) {
      token.remove_suffix(1);
    } else if (token.size() >= 2 && trimmable(char_at(token, token.size() - 2, 2))) {
      token.remove_suffix(2);
    } else {
      break;
    }
  }
  return token;
}

Result<std::string> Tokenizer::ReadToken() {
  std::string token;
  int depth = 0;
  char32_t quote = 0;  // the open quote character, 0 outside quotes
  bool escaped = false;
  while (true) {
    auto next = Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const Char& c = **next;
    // Escapes are handled before quotes, so a backslash also works inside them; after two
    // backslashes the next character has its usual role again. Parentheses come after quotes, so
    // those inside quotes are not counted.
    if (escaped) {
      escaped = false;
    } else if (c.code == '\\') {
      escaped = true;
    } else if (quote != 0) {
      if (c.code == quote) quote = 0;
    } else if (IsQuote(c.code)) {
      quote = c.code;
    } else if (!options_.ignore_parenthesis && c.code == '(') {
      ++depth;
    } else if (!options_.ignore_parenthesis && c.code == ')' && depth > 0) {
      --depth;
    }
    // Checked for escaped characters too: a backslash does not stop a separator from splitting. In
    // "a(b,c),d" the first comma is seen at depth 1 and kept, the second at depth 0 ends the token
    // "a(b,c)".
    if (quote == 0 && depth == 0 && IsSeparator(c.code)) {
      if (options_.keep_separator) token.append(c.bytes);
      return token;
    }
    token.append(c.bytes);
  }
  // Reached only when the input ran out, so the unbalanced token holds everything from its start
  // to the end of the input.
  if (quote != 0 || depth > 0) {
    return Failf("unbalanced parenthesis or quoted expression: {}", types::QuoteGo(token));
  }
  return token;
}

Result<std::optional<std::string>> Tokenizer::Scan() {
  while (true) {
    // A separator at the very end ends the last token; it does not start an empty one.
    auto end = AtEnd();
    if (!end) return Fail(end.error());
    if (*end) return std::nullopt;
    auto token = ReadToken();
    if (!token) return Fail(token.error());
    std::string_view trimmed = Trim(*token);
    // By default "a,,b" gives "a" and "b", as the loop goes on past the empty middle token. With
    // keep_separator the middle token is "," and therefore not empty.
    if (!trimmed.empty() || options_.keep_empty_tokens) return std::string(trimmed);
  }
}

Result<std::vector<std::string>> Tokenizer::ScanAll() {
  std::vector<std::string> tokens;
  while (true) {
    auto token = Scan();
    if (!token) return Fail(token.error());
    if (!*token) return tokens;
    tokens.push_back(std::move(**token));
  }
}

}  // namespace kd::tokenizer
