// Helpers of the search tests: filters written as parsed groups, and built SQL with its random
// parameter and alias names replaced by their prefixes.
#pragma once

#include <regex>
#include <string>
#include <utility>

#include "dbx/dialect.h"
#include "dbx/expression.h"
#include "fexpr/fexpr.h"

namespace kd::search::testing {

inline fexpr::Token Ident(std::string s) {
  return {fexpr::TokenType::kIdentifier, std::move(s), {}};
}
inline fexpr::Token Text(std::string s) { return {fexpr::TokenType::kText, std::move(s), {}}; }
inline fexpr::Token Number(std::string s) { return {fexpr::TokenType::kNumber, std::move(s), {}}; }
inline fexpr::Token Holder(std::string s) {
  return {fexpr::TokenType::kPlaceholder, std::move(s), {}};
}
inline fexpr::Token Function(std::string s) {
  return {fexpr::TokenType::kFunction, std::move(s), {}};
}

inline fexpr::ExprGroup Cmp(fexpr::Token left, fexpr::SignOp op, fexpr::Token right,
                            fexpr::JoinOp join = fexpr::JoinOp::kAnd) {
  return {join, fexpr::Expr{std::move(left), op, std::move(right)}};
}

inline fexpr::ExprGroup Group(fexpr::ExprGroups groups, fexpr::JoinOp join = fexpr::JoinOp::kAnd) {
  return {join, std::move(groups)};
}

// "{:tAb12x}" becomes "{:t}", "__mlQ1w2e" becomes "__ml" (and so for __mr and __sm).
inline std::string Normalize(const std::string& sql) {
  static const std::regex param(R"(\{:t[A-Za-z0-9]{5}\})");
  static const std::regex alias(R"((__ml|__mr|__sm)[A-Za-z0-9]{5})");
  return std::regex_replace(std::regex_replace(sql, param, "{:t}"), alias, "$1");
}

struct Built {
  std::string sql;  // normalised
  std::string raw;
  dbx::Params params;
};

inline Built BuildSQL(const dbx::ExpressionPtr& expr) {
  Built built;
  built.raw = dbx::BuildExpression(expr, dbx::Dialect::SQLite(), built.params);
  built.sql = Normalize(built.raw);
  return built;
}

}  // namespace kd::search::testing
