/*
 * Turns filter text into a list of comparisons and groups by stepping through left operand, sign,
 * right operand and join. Parse starts ParseNested at depth 0, which pulls tokens from its own
 * Scanner and calls itself, with a new Scanner, on the inner text of a group. Each item carries
 * the join before it, and no precedence between && and || is applied here. The first error ends
 * the whole parse.
 */
#include <optional>
#include <string_view>
#include <utility>

#include "fexpr/fexpr.h"

namespace kd::fexpr {
namespace {

enum class Step { kLeft, kSign, kRight, kJoin };

bool IsOperand(TokenType type) {
  return type == TokenType::kIdentifier || type == TokenType::kFunction ||
         type == TokenType::kText || type == TokenType::kNumber || type == TokenType::kPlaceholder;
}

std::unexpected<Error> Unexpected(std::string_view expected, const Token& token) {
  return Failf("{}, got {} ({})", expected, Quote(token.literal), TokenTypeName(token.type));
}

// Parses the text of a group nested depth deep (0 for the whole filter).
Result<ExprGroups> ParseNested(std::string_view text, int depth) {
  // The scanner already refuses groups nested too deep; this keeps the recursion bounded anyway.
  if (depth > kMaxGroupNesting) {
    return Failf("max nested groups reached (max: {})", kMaxGroupNesting);
  }
  ExprGroups items;
  Step step = Step::kLeft;
  JoinOp join = JoinOp::kAnd;
  Expr expr;
  Scanner scanner(text);
  while (true) {
    Result<Token> token = scanner.Scan();
    if (!token) return Fail(std::move(token.error()));
    const TokenType type = token->type;
    if (type == TokenType::kEOF) break;
    if (type == TokenType::kWhitespace || type == TokenType::kComment) continue;

    // A group stands for a whole comparison; anywhere else it would leave half of one behind.
    if (type == TokenType::kGroup && step == Step::kLeft) {
      // The literal excludes the parentheses, so "()" recurses on empty text and fails as an empty
      // filter expression.
      Result<ExprGroups> group = ParseNested(token->literal, depth + 1);
      if (!group) return Fail(std::move(group.error()));
      items.push_back(ExprGroup{.join = join, .item = std::move(*group)});
      step = Step::kJoin;
      continue;
    }

    switch (step) {
      case Step::kLeft:
        if (!IsOperand(type)) {
          return Unexpected("expected left operand (identifier, function, text or number)", *token);
        }
        expr.left = std::move(*token);
        step = Step::kSign;
        break;
      case Step::kSign: {
        // The type is checked first: a quoted '=' has the text of an operator but is not one.
        const std::optional<SignOp> op =
            type == TokenType::kSign ? ParseSignOp(token->literal) : std::nullopt;
        if (!op) return Unexpected("expected a sign operator", *token);
        expr.op = *op;
        step = Step::kRight;
        break;
      }
      case Step::kRight:
        if (!IsOperand(type)) {
          return Unexpected("expected right operand (identifier, function text or number)", *token);
        }
        expr.right = std::move(*token);
        items.push_back(ExprGroup{.join = join, .item = std::move(expr)});
        expr = Expr{};
        step = Step::kJoin;
        break;
      case Step::kJoin:
        if (type != TokenType::kJoin) return Unexpected("expected && or ||", *token);
        // The scanner lets only "&&" and "||" through as joins. In "a=1 || b=2" the first item
        // keeps the initial kAnd and the second gets kOr.
        join = token->literal == "&&" ? JoinOp::kAnd : JoinOp::kOr;
        step = Step::kLeft;
        break;
    }
  }
  // Input may end only after a complete item: "a=1 &&" stops at kLeft with one item and is
  // incomplete, while blank text has no items and is empty.
  if (step != Step::kJoin) {
    if (step == Step::kLeft && items.empty()) return Fail("empty filter expression");
    return Fail("invalid or incomplete filter expression");
  }
  return items;
}

}  // namespace

Result<ExprGroups> Parse(std::string_view text) { return ParseNested(text, 0); }

}  // namespace kd::fexpr
