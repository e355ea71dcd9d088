// Filters: a text of the filter language turned into a condition of the query builder, with the
// meaning of its identifiers given by a field resolver.
//
// Every text and number operand becomes a bound parameter with a random name ("t" and 5 letters
// or digits), so that several filters and the sub-queries of one statement never collide; no value
// is ever written into the SQL text. Placeholders "{:name}" take their value from the map given to
// BuildExpr and are bound the same way.
//
// Limits: a filter holds at most max_expressions comparisons (kDefaultFilterExprLimit unless
// given); parsed filters are cached process-wide, up to kMaxParseCacheEntries distinct texts
// (later texts are parsed on every use). The cache is safe for concurrent use and takes no lock
// when it is read.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dbx/expression.h"
#include "fexpr/fexpr.h"
#include "search/field_resolver.h"
#include "tools/errors/error.h"

namespace kd::search {

inline constexpr int kDefaultFilterExprLimit = 200;
// Bytes per filter text, checked by the list provider.
inline constexpr size_t kMaxFilterLength = 3500;
inline constexpr int kMaxParseCacheEntries = 500;

// "max filter expressions limit reached"
const Error& ErrFilterExprLimit();
// "max filter length limit reached"
const Error& ErrFilterLengthLimit();

// Values of the placeholders of a filter, by name (without "{:" and "}"). null binds NULL, numbers
// and booleans bind as numbers (true is 1), strings as text, arrays and objects as their JSON text.
using Placeholders = std::map<std::string, boost::json::value, std::less<>>;

struct FilterData {
  std::string text;

  // BuildExprWithLimit with kDefaultFilterExprLimit.
  kd::Result<dbx::ExpressionPtr> BuildExpr(FieldResolver& resolver,
                                           const Placeholders& placeholders = {}) const;
  kd::Result<dbx::ExpressionPtr> BuildExprWithLimit(FieldResolver& resolver, int max_expressions,
                                                    const Placeholders& placeholders = {}) const;
};

// The condition of an already parsed filter; what BuildExprWithLimit does after parsing.
kd::Result<dbx::ExpressionPtr> BuildGroupsExpr(const fexpr::ExprGroups& groups,
                                               FieldResolver& resolver, int max_expressions,
                                               const Placeholders& placeholders = {});

// The parsed form of the text, from the cache when it holds the text with this limit. Failed parses
// are not cached. The groups are shared and must not be changed.
kd::Result<std::shared_ptr<const fexpr::ExprGroups>> ParseCached(std::string_view text,
                                                                 int max_expressions);

// The number of parsed filters in the cache.
int ParseCacheSize();

}  // namespace kd::search
