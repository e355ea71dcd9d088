// The filter language: the scanner that splits a filter or access rule into tokens, and the
// parser that turns it into groups of comparisons joined by && and ||.
//
// Placeholders "{:name}" are tokens of their own: the value given for a name is bound as a query
// parameter by the builder, never pasted into the text and scanned again.
//
// Limits: functions nest at most kMaxFunctionNesting deep, parenthesised groups at most
// kMaxGroupNesting deep; a scanner or parser is for one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/errors/error.h"

namespace kd::fexpr {

inline constexpr int kMaxFunctionNesting = 3;
inline constexpr int kMaxGroupNesting = 32;

enum class TokenType {
  kEOF,
  kWhitespace,
  kComment,
  kIdentifier,
  kFunction,
  kText,
  kNumber,
  kSign,
  kJoin,
  kGroup,
  kPlaceholder,
  kUnexpected,
};

// "eof", "whitespace", "comment", "identifier", "function", "text", "number", "sign", "join",
// "group", "placeholder", "unexpected".
std::string_view TokenTypeName(TokenType type);

// The text in double quotes as error messages show literals: quotes and backslashes escaped,
// control characters, bytes that are not valid UTF-8 and invisible code points written as escapes.
std::string Quote(std::string_view text);

struct Token {
  TokenType type = TokenType::kEOF;
  // The text: a name, a text without its quotes, a number, an operator, a group's inner text,
  // a placeholder's name (without "{:" and "}").
  std::string literal;
  std::vector<Token> meta;  // a function's argument tokens

  bool operator==(const Token&) const = default;
};

enum class SignOp {
  kEq,
  kNeq,
  kLike,
  kNlike,
  kLt,
  kLte,
  kGt,
  kGte,
  kAnyEq,
  kAnyNeq,
  kAnyLike,
  kAnyNlike,
  kAnyLt,
  kAnyLte,
  kAnyGt,
  kAnyGte,
};

// "=", "!=", "~", "!~", "<", "<=", ">", ">=", "?=", "?!=", "?~", "?!~", "?<", "?<=", "?>", "?>=".
std::string_view SignOpText(SignOp op);
std::optional<SignOp> ParseSignOp(std::string_view text);
// Whether the operator is one of the "?" forms.
bool IsAnyOp(SignOp op);

enum class JoinOp { kAnd, kOr };

struct Expr {
  Token left;
  SignOp op = SignOp::kEq;
  Token right;

  bool operator==(const Expr&) const = default;
};

struct ExprGroup;
using ExprGroups = std::vector<ExprGroup>;

struct ExprGroup {
  JoinOp join = JoinOp::kAnd;  // the join before the item; ignored for the first
  std::variant<Expr, ExprGroups> item;

  bool operator==(const ExprGroup&) const = default;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text);
  // The next token; kEOF at the end (and at a NUL byte). A failure returns an error.
  Result<Token> Scan();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Parses a filter. Scanner errors are returned unchanged.
Result<ExprGroups> Parse(std::string_view text);

}  // namespace kd::fexpr
