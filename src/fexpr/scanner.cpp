#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "fexpr/fexpr.h"
#include "tools/strings/strings.h"

namespace kd::fexpr {
namespace {

constexpr size_t kNpos = std::string_view::npos;

constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsQuote(char c) { return c == '\'' || c == '"'; }
constexpr bool IsIdentifierStart(char c) { return IsLetter(c) || c == '_' || c == '#' || c == '@'; }
constexpr bool IsIdentifierChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == ':';
}
constexpr bool IsPlaceholderChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
constexpr bool IsNumberChar(char c) { return IsDigit(c) || c == '.'; }
constexpr bool IsJoinChar(char c) { return c == '&' || c == '|'; }
constexpr bool IsSignChar(char c) {
  return c == '!' || c == '<' || c == '=' || c == '>' || c == '?' || c == '~';
}

Token MakeToken(TokenType type, std::string_view literal) {
  return Token{.type = type, .literal = std::string(literal), .meta = {}};
}

// The character at pos as messages show it: its whole UTF-8 sequence, or one byte when the
// sequence is not valid.
std::string_view CharAt(std::string_view text, size_t pos) {
  size_t width = 1;
  strings::DecodeRune(text.substr(pos), &width);
  return text.substr(pos, width);
}

// Moves pos over the characters that pass the test and returns them.
template <class Test>
std::string_view ReadRun(std::string_view text, size_t& pos, Test test) {
  const size_t start = pos;
  while (pos < text.size() && test(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The quote that closes the text opened at open: the next quote of the same kind that no
// backslash precedes; kNpos when there is none.
size_t FindClosingQuote(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1;; ++i) {
    i = text.find(quote, i);
    if (i == kNpos || text[i - 1] != '\\') return i;
  }
}

Result<Token> ScanText(std::string_view text, size_t& pos) {
  const size_t open = pos;
  const size_t close = FindClosingQuote(text, open);
  if (close == kNpos) {
    pos = text.size();
    return Failf("invalid quoted text {}", Quote(text.substr(open)));
  }
  pos = close + 1;
  const char quote = text[open];
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  Token token = MakeToken(TokenType::kText, {});
  token.literal.reserve(inner.size());
  // Every quote of the opening kind inside is escaped: drop its backslash; other backslashes stay.
  for (size_t i = 0;;) {
    const size_t quote_pos = inner.find(quote, i);
    if (quote_pos == kNpos) {
      token.literal.append(inner.substr(i));
      break;
    }
    token.literal.append(inner.substr(i, quote_pos - 1 - i));
    token.literal += quote;
    i = quote_pos + 1;
  }
  return token;
}

Result<Token> ScanNumber(std::string_view text, size_t& pos) {
  const size_t start = pos;
  if (text[pos] == '-') ++pos;
  const std::string_view body = ReadRun(text, pos, IsNumberChar);
  const std::string_view literal = text.substr(start, pos - start);
  if (body.empty() || body.front() == '.' || body.back() == '.' ||
      std::count(body.begin(), body.end(), '.') > 1) {
    return Failf("invalid number {}", Quote(literal));
  }
  return MakeToken(TokenType::kNumber, literal);
}

Result<Token> ScanComment(std::string_view text, size_t& pos) {
  if (pos + 1 >= text.size() || text[pos + 1] != '/') {
    ++pos;
    return Fail("invalid comment");
  }
  const size_t start = pos + 2;
  const size_t end = std::min(text.find('\n', start), text.size());
  pos = end;
  return MakeToken(TokenType::kComment, strings::TrimUnicodeSpace(text.substr(start, end - start)));
}

Result<Token> ScanSign(std::string_view text, size_t& pos) {
  const std::string_view sign = ReadRun(text, pos, IsSignChar);
  if (!ParseSignOp(sign)) return Failf("invalid sign operator {}", Quote(sign));
  return MakeToken(TokenType::kSign, sign);
}

Result<Token> ScanJoin(std::string_view text, size_t& pos) {
  const std::string_view join = ReadRun(text, pos, IsJoinChar);
  if (join != "&&" && join != "||") return Failf("invalid join operator {}", Quote(join));
  return MakeToken(TokenType::kJoin, join);
}

Result<Token> ScanPlaceholder(std::string_view text, size_t& pos) {
  const size_t start = pos;
  size_t i = pos + 1;
  if (i < text.size() && text[i] == ':') {
    const size_t name_start = ++i;
    while (i < text.size() && IsPlaceholderChar(text[i])) ++i;
    if (i > name_start && i < text.size() && text[i] == '}') {
      pos = i + 1;
      return MakeToken(TokenType::kPlaceholder, text.substr(name_start, i - name_start));
    }
  }
  // The message shows what was read up to and including the character that does not fit.
  if (i < text.size()) i += CharAt(text, i).size();
  pos = i;
  return Failf("invalid placeholder {}", Quote(text.substr(start, i - start)));
}

// A group: the text up to the matching ")". Parentheses inside quoted texts and comments do not
// count. The nesting is checked here, while the text is read once, so that a deeply nested input
// fails before any parser recursion. A "(" right after a name character opens a call: calls do
// not count as groups (call arguments never hold a group).
Result<Token> ScanGroup(std::string_view text, size_t& pos) {
  const size_t open = pos;
  int groups = 1;
  int calls = 0;  // calls open inside the innermost group
  size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (IsQuote(c)) {
      const size_t close = FindClosingQuote(text, i);
      if (close == kNpos) break;
      i = close + 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = std::min(text.find('\n', i + 2), text.size());
      continue;
    }
    if (c == '(') {
      const char before = text[i - 1];
      if (calls > 0 || IsIdentifierChar(before) || before == '#' || before == '@') {
        ++calls;
      } else if (++groups > kMaxGroupNesting) {
        pos = text.size();
        return Failf("max nested groups reached (max: {})", kMaxGroupNesting);
      }
    } else if (c == ')') {
      if (calls > 0) {
        --calls;
      } else if (--groups == 0) {
        pos = i + 1;
        return MakeToken(TokenType::kGroup, text.substr(open + 1, i - open - 1));
      }
    }
    ++i;
  }
  pos = text.size();
  return Failf("invalid formatted group - missing {} closing bracket(s)", groups + calls);
}

std::string_view ReadIdentifier(std::string_view text, size_t& pos) {
  const size_t start = pos++;  // the first character may be one that cannot continue a name
  while (pos < text.size() && IsIdentifierChar(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

bool IsValidName(std::string_view name) {
  if (name.back() == '.' || name.back() == ':') return false;
  return name != "#" && name != "@" && name != "_";
}

Result<Token> ScanFunctionArgs(std::string_view name, std::string_view text, size_t& pos,
                               int depth);

// The identifier name just read, or the call it starts when "(" follows directly; depth is the
// nesting of such a call (1 for a call that is not an argument).
Result<Token> FinishIdentifier(std::string_view name, std::string_view text, size_t& pos,
                               int depth) {
  if (pos < text.size() && text[pos] == '(') {
    if (!IsValidName(name)) return Failf("invalid function name {}", Quote(name));
    return ScanFunctionArgs(name, text, pos, depth);
  }
  if (!IsValidName(name)) return Failf("invalid identifier {}", Quote(name));
  return MakeToken(TokenType::kIdentifier, name);
}

std::unexpected<Error> ArgumentError(std::string_view kind, std::string_view literal,
                                     std::string_view name, const Error& cause) {
  return Fail(Error::Wrapped(fmt::format("invalid {} argument {} in function {}: {}", kind,
                                         Quote(literal), Quote(name), cause.Message()),
                             cause));
}

// The arguments of a call, from its "(" to its ")": texts, numbers, placeholders, identifiers and
// calls, separated by commas (a trailing comma is accepted), with white space and comments
// between them.
Result<Token> ScanFunctionArgs(std::string_view name, std::string_view text, size_t& pos,
                               int depth) {
  if (depth > kMaxFunctionNesting) {
    return Failf("max nested function arguments reached (max: {})", kMaxFunctionNesting);
  }
  ++pos;  // "("
  Token call = MakeToken(TokenType::kFunction, name);
  bool after_argument = false;
  while (true) {
    if (pos >= text.size()) {
      return Failf("invalid or incomplete function {} (expected ')')", Quote(name));
    }
    const char c = text[pos];
    if (IsSpace(c)) {
      ReadRun(text, pos, IsSpace);
      continue;
    }
    if (c == '/') {
      if (Result<Token> comment = ScanComment(text, pos); !comment) {
        const Error& cause = comment.error();
        return Fail(Error::Wrapped(
            fmt::format("failed to scan comment in function {}: {}", Quote(name), cause.Message()),
            cause));
      }
      continue;
    }
    if (c == ')') {
      ++pos;
      return call;
    }
    if (c == ',') {
      if (!after_argument) return Failf("unexpected comma in function {}", Quote(name));
      after_argument = false;
      ++pos;
      continue;
    }
    if (after_argument) {
      return Failf("expected comma after the last argument in function {}", Quote(name));
    }
    const size_t start = pos;
    Result<Token> argument;
    std::string_view kind;
    std::string_view literal;
    if (IsQuote(c)) {
      argument = ScanText(text, pos);
      kind = "text";
    } else if (c == '-' || IsDigit(c)) {
      argument = ScanNumber(text, pos);
      kind = "number";
    } else if (c == '{') {
      argument = ScanPlaceholder(text, pos);
      kind = "placeholder";
    } else if (IsIdentifierStart(c)) {
      literal = ReadIdentifier(text, pos);
      argument = FinishIdentifier(literal, text, pos, depth + 1);
      kind = "identifier";
    } else {
      return Failf("unsupported argument character {} in function {}", Quote(CharAt(text, pos)),
                   Quote(name));
    }
    if (!argument) {
      if (literal.empty()) literal = text.substr(start, pos - start);
      return ArgumentError(kind, literal, name, argument.error());
    }
    call.meta.push_back(std::move(*argument));
    after_argument = true;
  }
}

}  // namespace

Scanner::Scanner(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

Result<Token> Scanner::Scan() {
  if (pos_ >= text_.size()) return Token{};
  const char c = text_[pos_];
  if (IsSpace(c)) return MakeToken(TokenType::kWhitespace, ReadRun(text_, pos_, IsSpace));
  if (IsSignChar(c)) return ScanSign(text_, pos_);
  if (IsQuote(c)) return ScanText(text_, pos_);
  if (IsIdentifierStart(c)) return FinishIdentifier(ReadIdentifier(text_, pos_), text_, pos_, 1);
  if (IsJoinChar(c)) return ScanJoin(text_, pos_);
  if (c == '(') return ScanGroup(text_, pos_);
  if (c == '-' || IsDigit(c)) return ScanNumber(text_, pos_);
  if (c == '/') return ScanComment(text_, pos_);
  if (c == '{') return ScanPlaceholder(text_, pos_);
  const std::string_view character = CharAt(text_, pos_);
  pos_ += character.size();
  return Failf("unexpected character {}", Quote(character));
}

}  // namespace kd::fexpr
