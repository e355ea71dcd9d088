/*
 * Turns filter text into an SQL expression with bound parameters. FilterData gets the parsed tree
 * from ParseCached, and BuildGroups walks it: both operands of a comparison are resolved,
 * BuildComparison joins them, and JoinedExp keeps the AND/OR structure. Parsed trees are immutable
 * and shared by threads through a process-wide cache, while the resolver, the placeholders and the
 * expression budget belong to one call. The joined text is produced only when Build is called on
 * the result. Joins that the resolved names need are added separately, through the resolver's
 * UpdateQuery.
 */
#include "search/filter.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tools/strings/strings.h"
#include "tools/sync/snapshot.h"
#include "tools/types/datetime.h"
#include "tools/types/json_text.h"
#include "tools/types/quote.h"

namespace kd::search {

// A single instance, so that callers can recognise this error by identity and not by its text.
const Error& ErrFilterExprLimit() {
  static const Error error = Error::Sentinel("max filter expressions limit reached");
  return error;
}

const Error& ErrFilterLengthLimit() {
  static const Error error = Error::Sentinel("max filter length limit reached");
  return error;
}

namespace {

// An operand bound as a new parameter.
ResolverResult ParamOperand(FieldResolver& resolver, dbx::Value value) {
  // The value itself does not enter the SQL text, only the name does: the first name a resolver
  // issues gives "{:t00000}". The identifier is built before the name is moved into the
  // parameters.
  std::string name = resolver.NextName("t");
  ResolverResult result;
  result.Identifier = "{:" + name + "}";
  result.Params.emplace(std::move(name), std::move(value));
  return result;
}

// Maps a placeholder's JSON to what the database can bind: booleans become 1 or 0, and arrays and
// objects become their JSON text.
dbx::Value JSONToValue(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return int64_t{json.get_bool() ? 1 : 0};
    case boost::json::kind::int64:
      return json.get_int64();
    case boost::json::kind::uint64: {
      uint64_t v = json.get_uint64();
      // Integers above the signed 64-bit maximum do not fit an integer parameter and become
      // doubles, with some loss of precision: 9223372036854775807 stays exact, one more does not
      // stay an integer.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v);
      }
      return static_cast<double>(v);
    }
    case boost::json::kind::double_:
      return json.get_double();
    case boost::json::kind::string:
      return std::string(json.get_string());
    default:
      return types::WriteJSON(json);
  }
}

// The value of a date/time macro ("@now", "@todayStart"...), computed in UTC; nothing for any
// other name.
std::optional<dbx::Value> MacroValue(std::string_view name) {
  using namespace std::chrono;
  // The shortest macros, "@now" and "@day", have four characters, so ordinary field names leave
  // here before the clock is read.
  if (name.size() < 4 || name[0] != '@') return std::nullopt;
  // The clock is read anew for each macro operand, so two macros in one filter can differ
  // slightly.
  const auto now = floor<microseconds>(system_clock::now());
  const sys_days today = floor<days>(now);
  const year_month_day ymd{today};
  const hh_mm_ss<microseconds> time_of_day{now - today};
  // The last representable instant of the day that starts at `day`.
  auto end_of = [](sys_days day) { return types::DateTime(day + days(1) - microseconds(1)); };
  // Instants are bound as text; parts of a date, such as the hour or the year, are bound as
  // integers.
  auto text = [](const types::DateTime& dt) -> dbx::Value { return dt.String(); };

  if (name == "@now") return text(types::DateTime(now));
  if (name == "@yesterday") return text(types::DateTime(now - days(1)));
  if (name == "@tomorrow") return text(types::DateTime(now + days(1)));
  if (name == "@second") return int64_t{time_of_day.seconds().count()};
  if (name == "@minute") return int64_t{time_of_day.minutes().count()};
  if (name == "@hour") return int64_t{time_of_day.hours().count()};
  if (name == "@day") return int64_t{static_cast<unsigned>(ymd.day())};
  if (name == "@month") return int64_t{static_cast<unsigned>(ymd.month())};
  // Counted from Sunday as 0 to Saturday as 6.
  if (name == "@weekday") return int64_t{weekday(today).c_encoding()};
  if (name == "@year") return int64_t{static_cast<int>(ymd.year())};
  if (name == "@todayStart") return text(types::DateTime(today));
  if (name == "@todayEnd") return text(end_of(today));
  if (name == "@monthStart") return text(types::DateTime(sys_days(ymd.year() / ymd.month() / 1)));
  // The calendar gives the last day, so February ends on the 28th or 29th. The end is one
  // microsecond before the following midnight.
  if (name == "@monthEnd") return text(end_of(sys_days(ymd.year() / ymd.month() / last)));
  if (name == "@yearStart") return text(types::DateTime(sys_days(ymd.year() / January / 1)));
  if (name == "@yearEnd") return text(end_of(sys_days(ymd.year() / December / 31)));
  return std::nullopt;
}

// Gives one side of a comparison its SQL fragment and parameters. For identifiers the order is
// macros, then the resolver, then the constants null, true and false, so a field the resolver
// knows as "true" wins over the constant.
kd::Result<ResolverResult> ResolveOperand(const fexpr::Token& token, FieldResolver& resolver,
                                          const Placeholders& placeholders) {
  switch (token.type) {
    case fexpr::TokenType::kText:
      return ParamOperand(resolver, token.literal);
    case fexpr::TokenType::kNumber: {
      double number = 0;
      const char* begin = token.literal.data();
      const char* end = begin + token.literal.size();
      auto [ptr, ec] = std::from_chars(begin, end, number);
      // The whole literal must be consumed; "12abc" parses as 12 but stops early and is refused.
      if (ec != std::errc() || ptr != end) {
        return Failf("invalid number {}", types::QuoteGo(token.literal));
      }
      // Integers are bound as doubles too, so 5 is bound as 5.0.
      return ParamOperand(resolver, number);
    }
    case fexpr::TokenType::kPlaceholder: {
      auto it = placeholders.find(token.literal);
      if (it == placeholders.end()) {
        return Failf("missing placeholder value {}", types::QuoteGo(token.literal));
      }
      return ParamOperand(resolver, JSONToValue(it->second));
    }
    case fexpr::TokenType::kIdentifier: {
      if (auto macro = MacroValue(token.literal)) return ParamOperand(resolver, std::move(*macro));
      auto resolved = resolver.Resolve(token.literal);
      if (resolved) return resolved;
      // Constants that no resolver claimed.
      ResolverResult constant;
      // Constants are written into the SQL without a parameter, in any letter case. The checks for
      // empty and non-empty operands below recognise them by exactly these fragments.
      if (strings::EqualFoldASCII(token.literal, "null")) {
        constant.Identifier = "NULL";
      } else if (strings::EqualFoldASCII(token.literal, "true")) {
        constant.Identifier = "1";
      } else if (strings::EqualFoldASCII(token.literal, "false")) {
        constant.Identifier = "0";
      } else {
        // The resolver's own error is returned, as it says why the name was refused.
        return resolved;
      }
      return constant;
    }
    default:
      return Fail("unresolvable token type");
  }
}

// ---- Comparisons

struct Condition {
  // The placeholders in the text refer to the params beside it, so the two have to travel
  // together.
  std::string sql;
  dbx::Params params;
};

// Recognises SQL fragments that are empty by their spelling alone, without looking at parameters.
bool IsEmptyFragment(std::string_view fragment) {
  return fragment.empty() || strings::EqualFoldASCII(fragment, "null") || fragment == "''" ||
         fragment == "\"\"" || fragment == "``";
}

bool IsEmptyValue(const dbx::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return true;
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && text->empty();
}

// Whether the operand stands for NULL or the empty text.
bool IsEmptyOperand(const ResolverResult& operand) {
  if (IsEmptyFragment(operand.Identifier)) return true;
  // Only a lone parameter decides by its value. With several, the fragment can combine them into
  // something that is not empty.
  return operand.Params.size() == 1 && IsEmptyValue(operand.Params.begin()->second);
}

// Whether the operand is known never to be NULL or the empty text.
bool IsKnownNonEmpty(const ResolverResult& operand) {
  const std::string& fragment = operand.Identifier;
  if (fragment == "0" || fragment == "1" || fragment == "true" || fragment == "false") return true;
  // A plain column has no parameters and may hold NULL, so nothing is known about it.
  if (operand.Params.empty() || IsEmptyFragment(fragment)) return false;
  for (const auto& [name, value] : operand.Params) {
    // One empty parameter is enough to lose the certainty, even if the others have text.
    if (IsEmptyValue(value)) return false;
  }
  return true;
}

// Equality where NULL, a missing value and the empty text are all equal; "!=" uses IS NOT so
// that a NULL on one side compares as a value, not as unknown.
std::string EqualityCondition(const ResolverResult& left, const ResolverResult& right, bool equal) {
  // One such operand is enough to switch both sides to IS or IS NOT, with no COALESCE and none of
  // the shortcuts for empty values below.
  if (left.NoCoalesce || right.NoCoalesce) {
    return fmt::format("{} {} {}", left.Identifier, equal ? "IS" : "IS NOT", right.Identifier);
  }
  // For a NULL column, "!= 'x'" would be unknown and drop the row, while "IS NOT 'x'" is true and
  // keeps it.
  const std::string_view op = equal ? "=" : "IS NOT";
  const bool left_empty = IsEmptyOperand(left);
  const bool right_empty = IsEmptyOperand(right);
  // Both sides are replaced by empty text, so null = "" becomes '' = '', which is true, and its
  // negation is false.
  if (left_empty && right_empty) return fmt::format("'' {} ''", op);
  // When one side surely has a value, a NULL on the other cannot equal it, so the plain comparison
  // is enough. Leaving out COALESCE also keeps a bare column usable for an index.
  if (IsKnownNonEmpty(left) || IsKnownNonEmpty(right)) {
    return fmt::format("{} {} {}", left_empty ? std::string_view("''") : left.Identifier, op,
                       right_empty ? std::string_view("''") : right.Identifier);
  }
  // One empty side: the other must be empty or NULL (equal), or neither (not equal).
  const std::string_view null_join = equal ? "OR" : "AND";
  // For a column c compared with the empty text, "=" gives ([[c]] = '' OR [[c]] IS NULL) and "!="
  // gives ([[c]] IS NOT '' AND [[c]] IS NOT NULL).
  const std::string_view null_test = equal ? "IS NULL" : "IS NOT NULL";
  if (left_empty) {
    return fmt::format("('' {} {} {} {} {})", op, right.Identifier, null_join, right.Identifier,
                       null_test);
  }
  if (right_empty) {
    return fmt::format("({} {} '' {} {} {})", left.Identifier, op, null_join, left.Identifier,
                       null_test);
  }
  // Nothing is known about either side, as with two columns, so both are normalised and a NULL
  // matches an empty text.
  return fmt::format("COALESCE({}, '') {} COALESCE({}, '')", left.Identifier, op, right.Identifier);
}

// NULL becomes the empty text, which LikePattern turns into "%%", a pattern that matches any text
// but not a NULL column.
std::string ValueText(const dbx::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "";
  return types::SQLValueText(value);
}

// A LIKE pattern from a value: used as it is when it holds an unescaped "%" (a wildcard of the
// caller's), else a contains-match with "\", "%" and "_" escaped.
std::string LikePattern(const dbx::Value& value) {
  const std::string text = ValueText(value);
  auto is_special = [](char c) { return c == '\\' || c == '%' || c == '_'; };
  // A backslash before a special character is an escape already written.
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the escaped pair, so its "%" does not count as a wildcard.
    if (text[i] == '\\' && i + 1 < text.size() && is_special(text[i + 1])) {
      ++i;
    } else if (text[i] == '%') {
      // One open wildcard hands over the whole pattern: "jo%" stays as it is and matches only at
      // the start, where "jo" would become "%jo%".
      return text;
    }
  }
  std::string pattern;
  // Room for the two outer percent signs and two escapes; more escapes just grow the string.
  pattern.reserve(text.size() + 4);
  pattern += '%';
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_special(text[i + 1])) {
      // An escape already written is copied as a pair, so it is not escaped twice: "50\%" becomes
      // "%50\%%".
      pattern.append(text, i, 2);
      ++i;
    } else {
      // Special characters match literally: "a_b" becomes "%a\_b%" and does not find "axb".
      if (is_special(text[i])) pattern += '\\';
      pattern += text[i];
    }
  }
  pattern += '%';
  return pattern;
}

// Builds the SQL of one comparison from two resolved operands. It does not change them, because
// MultiMatchExp builds a second condition from the same operands. The "any" operators give the
// same SQL as their plain forms; BuildComparison makes the difference between them.
kd::Result<Condition> BuildCondition(const ResolverResult& left, fexpr::SignOp op,
                                     const ResolverResult& right) {
  using fexpr::SignOp;
  Condition c;
  c.params = left.Params;
  // Both sides' parameters end in one map; for a name on both sides the right value is kept.
  for (const auto& [name, value] : right.Params) c.params.insert_or_assign(name, value);
  const std::string& l = left.Identifier;
  const std::string& r = right.Identifier;

  auto like = [&](bool negate) {
    const std::string_view keyword = negate ? "NOT LIKE" : "LIKE";
    if (right.Params.empty()) {
      // A column or constant on the right: the left value must contain it.
      return fmt::format("{} {} ('%' || {} || '%') ESCAPE '\\'", l, keyword, r);
    }
    // Only the copies in c.params become patterns. The operand keeps the raw value, so a later
    // build starts from the original text again.
    for (const auto& [name, value] : right.Params) c.params[name] = LikePattern(value);
    return fmt::format("{} {} {} ESCAPE '\\'", l, keyword, r);
  };

  switch (op) {
    case SignOp::kEq:
    case SignOp::kAnyEq:
      c.sql = EqualityCondition(left, right, true);
      break;
    case SignOp::kNeq:
    case SignOp::kAnyNeq:
      c.sql = EqualityCondition(left, right, false);
      break;
    case SignOp::kLike:
    case SignOp::kAnyLike:
      c.sql = like(false);
      break;
    case SignOp::kNlike:
    case SignOp::kAnyNlike:
      c.sql = like(true);
      break;
    case SignOp::kLt:
    case SignOp::kAnyLt:
      // Ordering comparisons do nothing special for NULL: a NULL on either side makes them
      // unknown, and the row does not match.
      c.sql = fmt::format("{} < {}", l, r);
      break;
    case SignOp::kLte:
    case SignOp::kAnyLte:
      c.sql = fmt::format("{} <= {}", l, r);
      break;
    case SignOp::kGt:
    case SignOp::kAnyGt:
      c.sql = fmt::format("{} > {}", l, r);
      break;
    case SignOp::kGte:
    case SignOp::kAnyGte:
      c.sql = fmt::format("{} >= {}", l, r);
      break;
    default:
      return Failf("unknown expression operator {}", types::QuoteGo(fexpr::SignOpText(op)));
  }
  return c;
}

// The column of the values of a multi-match sub-query under the alias.
ResolverResult MultiMatchColumn(std::string_view alias, bool no_coalesce) {
  // Has no parameters of its own; those of the sub-query are added when MultiMatchExp is built
  // into SQL.
  ResolverResult column;
  column.Identifier = fmt::format("[[{}.multiMatchValue]]", alias);
  column.NoCoalesce = no_coalesce;
  return column;
}

// "No value of the multi-valued side(s) fails the comparison": NOT EXISTS over the values of
// the sub-query (or the pairs of values of both) for which the negated comparison holds.
class MultiMatchExp final : public dbx::Expression {
 public:
  // Aliases are taken here and not in Build, so building the same expression twice gives the same
  // text. With a single sub-query both alias members hold the same name, and either can be used.
  MultiMatchExp(FieldResolver& resolver, const ResolverResult& left, fexpr::SignOp op,
                const ResolverResult& right)
      : left_query_(left.MultiMatch), right_query_(right.MultiMatch) {
    const bool both = left_query_ && right_query_;
    left_alias_ = resolver.NextName(both ? "__ml" : "__sm");
    right_alias_ = both ? resolver.NextName("__mr") : left_alias_;
    // The side without a sub-query keeps its fragment and parameters.
    auto inner =
        BuildCondition(left_query_ ? MultiMatchColumn(left_alias_, left.NoCoalesce) : left, op,
                       right_query_ ? MultiMatchColumn(right_alias_, right.NoCoalesce) : right);
    // The comparison is negated, as the outer NOT EXISTS searches for a value that fails. A
    // constructor cannot return an error, so a failed build leaves inner_ null.
    if (inner) inner_ = dbx::Not(dbx::NewExp(std::move(inner->sql), std::move(inner->params)));
  }

  std::string Build(const dbx::Dialect& dialect, dbx::Params& params) const override {
    // Without an inner comparison the expression is false and matches no row.
    if (!inner_) return "0=1";
    // With two sub-queries, a join without a condition pairs each left value with each right one.
    // LEFT JOIN keeps the left values, paired with NULL, when the right side has none.
    if (left_query_ && right_query_) {
      std::string left_sql = dbx::BuildExpression(left_query_, dialect, params);
      std::string right_sql = dbx::BuildExpression(right_query_, dialect, params);
      return fmt::format(
          "NOT EXISTS (SELECT 1 FROM ({}) {{{{{}}}}} LEFT JOIN ({}) {{{{{}}}}} WHERE {})", left_sql,
          left_alias_, right_sql, right_alias_, inner_->Build(dialect, params));
    }
    // One of the two is set, since BuildComparison makes this object only for a multi-valued side.
    const dbx::ExpressionPtr& query = left_query_ ? left_query_ : right_query_;
    std::string query_sql = dbx::BuildExpression(query, dialect, params);
    // The doubled braces in the format leave two on each side, so the alias comes out as
    // {{alias}}, the table quoting of dbx. When the sub-query has no rows, NOT EXISTS is true and
    // the plain comparison beside it decides.
    return fmt::format("NOT EXISTS (SELECT 1 FROM ({}) {{{{{}}}}} WHERE {})", query_sql,
                       left_alias_, inner_->Build(dialect, params));
  }

 private:
  dbx::ExpressionPtr left_query_, right_query_;
  std::string left_alias_, right_alias_;
  dbx::ExpressionPtr inner_;  // null when the inner comparison could not be built
};

// Combines the plain condition with the multi-match test where one is needed, then lets the
// operands wrap the result.
kd::Result<dbx::ExpressionPtr> BuildComparison(FieldResolver& resolver, const ResolverResult& left,
                                               fexpr::SignOp op, const ResolverResult& right) {
  auto condition = BuildCondition(left, op, right);
  if (!condition) return Fail(condition.error());
  dbx::ExpressionPtr expr = dbx::NewExp(std::move(condition->sql), std::move(condition->params));
  // The "any" operators match when one value does; the plain ones need every value to.
  if (!fexpr::IsAnyOp(op) && (left.MultiMatch || right.MultiMatch)) {
    // Both parts must hold: the plain comparison on the current row and the test that no value
    // fails. The enclosing parentheses keep the pair together inside a longer OR.
    expr =
        dbx::Enclose(dbx::And({expr, std::make_shared<MultiMatchExp>(resolver, left, op, right)}));
  }
  // Runs after the multi-match part is added, so the operand's extra condition covers the whole
  // comparison. The right operand's wrapper ends up outermost.
  if (left.AfterBuild) expr = left.AfterBuild(expr);
  if (right.AfterBuild) expr = right.AfterBuild(expr);
  return expr;
}

// Items joined by AND / OR in one flat list, so that SQL's own precedence (AND before OR) applies
// as it does in the filter language. Parenthesised unless it is a single plain item.
class JoinedExp final : public dbx::Expression {
 public:
  // The join is the operator in front of the item, so that of the first item written is not used.
  struct Part {
    fexpr::JoinOp join;
    dbx::ExpressionPtr expr;
  };

  explicit JoinedExp(std::vector<Part> parts) : parts_(std::move(parts)) {}

  std::string Build(const dbx::Dialect& dialect, dbx::Params& params) const override {
    std::string sql;
    int count = 0;
    for (const Part& part : parts_) {
      std::string built = dbx::BuildExpression(part.expr, dialect, params);
      // An item that builds to nothing disappears together with its operator, so no stray AND or
      // OR is left behind.
      if (built.empty()) continue;
      if (count++ > 0) sql += part.join == fexpr::JoinOp::kAnd ? " AND " : " OR ";
      sql += built;
    }
    if (count == 0) return "";
    // A single item can itself hold an AND or OR that needs parentheses. The test looks at the
    // text alone; a match inside a quoted name only adds harmless parentheses.
    if (count == 1) {
      const std::string upper = strings::ToUpperASCII(sql);
      if (upper.find(" AND ") == std::string::npos && upper.find(" OR ") == std::string::npos) {
        return sql;
      }
    }
    // For a || b && c this gives (a OR b AND c), which SQL reads as a OR (b AND c).
    return "(" + sql + ")";
  }

 private:
  std::vector<Part> parts_;
};

// Builds one nesting level and calls itself for parenthesised groups. The budget is passed by
// reference, so it counts comparisons over the whole filter and not per level.
kd::Result<dbx::ExpressionPtr> BuildGroups(const fexpr::ExprGroups& groups, FieldResolver& resolver,
                                           int& budget, const Placeholders& placeholders) {
  if (groups.empty()) return Fail("empty filter expression");
  std::vector<JoinedExp::Part> parts;
  parts.reserve(groups.size());
  for (const fexpr::ExprGroup& group : groups) {
    dbx::ExpressionPtr expr;
    if (const auto* e = std::get_if<fexpr::Expr>(&group.item)) {
      // With a limit of 2, a=1 && (b=2 || c=3) uses up the budget on a and b and fails at c,
      // before the operands of c are resolved.
      if (budget <= 0) return Fail(ErrFilterExprLimit());
      --budget;
      // The left operand is resolved before the right, which keeps the order of the issued names,
      // and so the SQL text, the same from build to build.
      auto left = ResolveOperand(e->left, resolver, placeholders);
      if (!left) {
        return Fail(
            Error::Wrapped(fmt::format("invalid left operand {} - {}",
                                       types::QuoteGo(e->left.literal), left.error().Message()),
                           left.error()));
      }
      auto right = ResolveOperand(e->right, resolver, placeholders);
      if (!right) {
        return Fail(
            Error::Wrapped(fmt::format("invalid right operand {} - {}",
                                       types::QuoteGo(e->right.literal), right.error().Message()),
                           right.error()));
      }
      auto built = BuildComparison(resolver, *left, e->op, *right);
      if (!built) return built;
      expr = std::move(*built);
    } else {
      auto built =
          BuildGroups(std::get<fexpr::ExprGroups>(group.item), resolver, budget, placeholders);
      if (!built) return built;
      expr = std::move(*built);
    }
    parts.push_back({group.join, std::move(expr)});
  }
  return std::make_shared<JoinedExp>(std::move(parts));
}

// ---- Parse cache

struct CacheEntry {
  // Must not change once the entry is in a map, because the map's key is a view of this text. The
  // shared entry keeps that text in place while maps are copied.
  std::string key;
  std::shared_ptr<const fexpr::ExprGroups> groups;
};
// Keys view the key of their entry, so copying the map for an insert copies no text.
using CacheMap = std::unordered_map<std::string_view, std::shared_ptr<const CacheEntry>>;

// Readers load the current map without changing it; a writer replaces the map as a whole.
sync::Snapshot<CacheMap>& ParseCache() {
  // Never destroyed: requests on other threads may still parse while the process exits.
  static auto* cache = new sync::Snapshot<CacheMap>(std::make_shared<const CacheMap>());
  return *cache;
}

}  // namespace

// Returns the parsed tree for the text, from the cache when it is there. The limit is not applied
// while parsing; it is part of the key only, so one text used with two limits has two entries.
kd::Result<std::shared_ptr<const fexpr::ExprGroups>> ParseCached(std::string_view text,
                                                                 int max_expressions) {
  std::string key;
  // Twelve more characters hold the slash and the longest 32-bit integer with its sign.
  key.reserve(text.size() + 12);
  // The text a=1 with limit 200 has the key "a=1/200".
  key.append(text).append("/").append(std::to_string(max_expressions));

  auto& cache = ParseCache();
  std::shared_ptr<const CacheMap> current = cache.Load();
  if (auto it = current->find(key); it != current->end()) return it->second->groups;

  auto parsed = fexpr::Parse(text);
  // Failures are not cached, so a faulty filter is parsed again on each use.
  if (!parsed) return Fail(parsed.error());
  auto entry = std::make_shared<CacheEntry>();
  // The key moves into the entry before the entry is inserted, since the map has to view the
  // entry's text and not the local string.
  entry->key = std::move(key);
  entry->groups = std::make_shared<const fexpr::ExprGroups>(std::move(*parsed));

  // Copy on write; another thread may publish first, then try again on its map.
  while (current->size() < static_cast<size_t>(kMaxParseCacheEntries) &&
         !current->contains(entry->key)) {
    // Published maps are not modified, as other threads may be reading them; the new entry goes
    // into a copy.
    auto next = std::make_shared<CacheMap>(*current);
    next->emplace(entry->key, entry);
    if (cache.CompareExchange(current, std::move(next))) break;
  }
  // The tree parsed here is returned whether or not it was stored. When the cache is full nothing
  // is evicted, and new texts are simply parsed each time.
  return entry->groups;
}

int ParseCacheSize() { return static_cast<int>(ParseCache().Load()->size()); }

kd::Result<dbx::ExpressionPtr> BuildGroupsExpr(const fexpr::ExprGroups& groups,
                                               FieldResolver& resolver, int max_expressions,
                                               const Placeholders& placeholders) {
  // A local copy to count down, so each call starts with the full limit even when the tree comes
  // from the cache.
  int budget = max_expressions;
  return BuildGroups(groups, resolver, budget, placeholders);
}

kd::Result<dbx::ExpressionPtr> FilterData::BuildExpr(FieldResolver& resolver,
                                                     const Placeholders& placeholders) const {
  return BuildExprWithLimit(resolver, kDefaultFilterExprLimit, placeholders);
}

kd::Result<dbx::ExpressionPtr> FilterData::BuildExprWithLimit(
    FieldResolver& resolver, int max_expressions, const Placeholders& placeholders) const {
  // The shared pointer keeps the tree alive during the build, independent of the cache.
  auto groups = ParseCached(text, max_expressions);
  if (!groups) return Fail(groups.error());
  return BuildGroupsExpr(**groups, resolver, max_expressions, placeholders);
}

}  // namespace kd::search
