// FieldResolver: what gives the identifiers of a filter or sort their SQL meaning, and the
// ResolverResult it returns for one identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dbx/expression.h"
#include "dbx/params.h"
#include "dbx/select_query.h"
#include "tools/errors/error.h"

namespace kd::search {

// A sub-query that yields one row per value of a multi-valued operand, in the column
// "multiMatchValue" (see the builder: plain operators then require every value to match).
using MultiMatchSubQuery = dbx::ExpressionPtr;

struct ResolverResult {
  // An SQL fragment: a quoted column "[[t.c]]", a placeholder "{:name}", "NULL"...
  std::string Identifier;
  // The value is already NULL-safe or must not be wrapped: equality uses IS / IS NOT.
  bool NoCoalesce = false;
  dbx::Params Params;
  MultiMatchSubQuery MultiMatch;  // null: single-valued
  // Applied to the finished comparison (an e-mail condition that also needs visibility...).
  std::function<dbx::ExpressionPtr(dbx::ExpressionPtr)> AfterBuild;
};

// The text with only the characters that may stand in a quoted table, alias or column name of
// the SQL text: ASCII letters, digits and "_.*-@#".
std::string SafeName(std::string_view text);

class FieldResolver {
 public:
  virtual ~FieldResolver() = default;
  // The meaning of an identifier; an error when it names nothing that may be used.
  virtual kd::Result<ResolverResult> Resolve(std::string_view name) = 0;
  // Adds what the resolved names need (joins...) to the query; called once after every filter
  // and sort was resolved.
  virtual kd::Result<> UpdateQuery(dbx::SelectQuery& query) = 0;

  // A name for a parameter or alias of the query being built: the prefix and `width` letters or
  // digits. The names are counted per resolver, and a resolver serves one query, so they never
  // collide within it; and the same filter built again gives the same SQL text, which keeps the
  // connections' prepared statements reusable.
  std::string NextName(std::string_view prefix, size_t width = 5);

 private:
  uint64_t names_issued_ = 0;
};

}  // namespace kd::search
