/*
 * Converts token types and sign operators to text, and operator text back to its operator, through
 * tables indexed by enumerator value. Each table must therefore keep the order of its enum.
 */
#include "fexpr/fexpr.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "tools/types/quote.h"

namespace kd::fexpr {
namespace {

constexpr std::array<std::string_view, 12> kTokenTypeNames = {
    "eof",    "whitespace", "comment", "identifier", "function",    "text",
    "number", "sign",       "join",    "group",      "placeholder", "unexpected",
};

constexpr std::array<std::string_view, 16> kSignOpTexts = {
    "=", "!=", "~", "!~", "<", "<=", ">", ">=", "?=", "?!=", "?~", "?!~", "?<", "?<=", "?>", "?>=",
};

}  // namespace

std::string_view TokenTypeName(TokenType type) {
  const auto index = static_cast<size_t>(type);
  return index < kTokenTypeNames.size() ? kTokenTypeNames[index] : "unexpected";
}

std::string Quote(std::string_view text) { return types::QuoteGo(text); }

std::string_view SignOpText(SignOp op) {
  const auto index = static_cast<size_t>(op);
  return index < kSignOpTexts.size() ? kSignOpTexts[index] : "";
}

// Matches the whole text, and the index found is the enumerator: "?!=" is entry 9, so it gives
// kAnyNeq.
std::optional<SignOp> ParseSignOp(std::string_view text) {
  for (size_t i = 0; i < kSignOpTexts.size(); ++i) {
    if (kSignOpTexts[i] == text) return static_cast<SignOp>(i);
  }
  return std::nullopt;
}

// Relies on the "?" forms being declared last, from kAnyEq on.
bool IsAnyOp(SignOp op) { return op >= SignOp::kAnyEq; }

}  // namespace kd::fexpr
