// Building SQL conditions from parsed filters: every operator, the equality rules for empty and
// NULL values, LIKE patterns, the all-values sub-queries, placeholders, macros and the limit.
#include "search/filter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "search/simple_field_resolver.h"
#include "search_test_helpers.h"
#include "tools/types/datetime.h"

namespace kd::search {
namespace {

using fexpr::ExprGroups;
using fexpr::JoinOp;
using fexpr::SignOp;
using namespace testing;

// Resolves the names of a fixed table of results; any other name fails.
class TableResolver final : public FieldResolver {
 public:
  explicit TableResolver(std::map<std::string, ResolverResult, std::less<>> names)
      : names_(std::move(names)) {}
  kd::Result<ResolverResult> Resolve(std::string_view name) override {
    auto it = names_.find(name);
    if (it == names_.end()) return Failf("unknown field {}", name);
    return it->second;
  }
  kd::Result<> UpdateQuery(dbx::SelectQuery&) override { return {}; }

 private:
  std::map<std::string, ResolverResult, std::less<>> names_;
};

// With no_coalesce the column counts as NULL-safe: equality then uses IS or IS NOT directly, where
// two ordinary columns would each be wrapped in COALESCE.
ResolverResult Column(std::string identifier, bool no_coalesce = false) {
  ResolverResult r;
  r.Identifier = std::move(identifier);
  r.NoCoalesce = no_coalesce;
  return r;
}

// values_sql must name its column multiMatchValue, because the condition built around the
// sub-query reads the values under that name.
ResolverResult MultiColumn(std::string identifier, std::string values_sql) {
  ResolverResult r = Column(std::move(identifier));
  r.MultiMatch = dbx::NewExp(std::move(values_sql));
  return r;
}

// A filter of one comparison is the comparison, in parentheses of its own when it joins parts
// (so that it can never mix with what the caller joins it to).
std::string AsWholeFilter(const std::string& comparison) {
  // Goes by the text alone: "[[a]] = {:t}" comes back unchanged, while "([[title]] = '' OR
  // [[title]] IS NULL)" holds an OR and gets a second pair of parentheses.
  bool joined =
      comparison.find(" AND ") != std::string::npos || comparison.find(" OR ") != std::string::npos;
  return joined ? "(" + comparison + ")" : comparison;
}

// Builds filters over plain columns; the last name is a pattern, so a path such as data.x resolves
// too, as a JSON_EXTRACT on the data column. Tests for conditions with several values per row
// bring a TableResolver instead.
class FilterTest : public ::testing::Test {
 protected:
  SimpleFieldResolver columns_{{"title", "a", "b", "n", "^data\\..+$"}};

  // A failed build is reported without stopping the test and gives an empty Built, so the caller's
  // comparison fails as well instead of reading a missing expression. In the returned sql each
  // parameter shows as {:t}; raw keeps the real names.
  Built Build(const ExprGroups& groups, const Placeholders& placeholders = {}) {
    auto expr = BuildGroupsExpr(groups, columns_, kDefaultFilterExprLimit, placeholders);
    EXPECT_TRUE(expr.has_value()) << expr.error().Message();
    return expr ? BuildSQL(*expr) : Built{};
  }
};

// Columns here hold one value per row, so an any-operator and its plain form give the same SQL.
// Text and numbers are bound as parameters, but true and false are written into the SQL as 1 and
// 0, and empty operands as '' or NULL.
TEST_F(FilterTest, ComparisonSQL) {
  struct Case {
    fexpr::ExprGroup item;
    std::string want;
  };
  const Case cases[] = {
      {Cmp(Ident("a"), SignOp::kGt, Number("1")), "[[a]] > {:t}"},
      {Cmp(Ident("a"), SignOp::kGte, Number("1")), "[[a]] >= {:t}"},
      {Cmp(Ident("a"), SignOp::kLt, Number("1")), "[[a]] < {:t}"},
      {Cmp(Ident("a"), SignOp::kLte, Number("1")), "[[a]] <= {:t}"},
      {Cmp(Ident("a"), SignOp::kAnyGt, Ident("b")), "[[a]] > [[b]]"},
      {Cmp(Ident("a"), SignOp::kAnyGte, Ident("b")), "[[a]] >= [[b]]"},
      {Cmp(Ident("a"), SignOp::kAnyLt, Ident("b")), "[[a]] < [[b]]"},
      {Cmp(Ident("a"), SignOp::kAnyLte, Ident("b")), "[[a]] <= [[b]]"},
      {Cmp(Ident("title"), SignOp::kLike, Text("abc")), "[[title]] LIKE {:t} ESCAPE '\\'"},
      {Cmp(Ident("title"), SignOp::kAnyLike, Text("abc")), "[[title]] LIKE {:t} ESCAPE '\\'"},
      {Cmp(Ident("title"), SignOp::kNlike, Text("abc")), "[[title]] NOT LIKE {:t} ESCAPE '\\'"},
      {Cmp(Ident("title"), SignOp::kAnyNlike, Text("abc")), "[[title]] NOT LIKE {:t} ESCAPE '\\'"},
      // A column on the right: the left must contain it.
      {Cmp(Ident("a"), SignOp::kLike, Ident("b")), "[[a]] LIKE ('%' || [[b]] || '%') ESCAPE '\\'"},
      {Cmp(Ident("a"), SignOp::kNlike, Ident("b")),
       "[[a]] NOT LIKE ('%' || [[b]] || '%') ESCAPE '\\'"},
      // Equality: a known non-empty side compares directly.
      {Cmp(Ident("a"), SignOp::kEq, Text("x")), "[[a]] = {:t}"},
      {Cmp(Ident("a"), SignOp::kAnyEq, Text("x")), "[[a]] = {:t}"},
      {Cmp(Text("x"), SignOp::kEq, Ident("a")), "{:t} = [[a]]"},
      {Cmp(Ident("a"), SignOp::kNeq, Text("x")), "[[a]] IS NOT {:t}"},
      {Cmp(Ident("a"), SignOp::kAnyNeq, Text("x")), "[[a]] IS NOT {:t}"},
      {Cmp(Ident("a"), SignOp::kEq, Number("0")), "[[a]] = {:t}"},
      {Cmp(Ident("a"), SignOp::kEq, Ident("true")), "[[a]] = 1"},
      {Cmp(Ident("a"), SignOp::kNeq, Ident("FALSE")), "[[a]] IS NOT 0"},
      // Empty sides: '' and NULL are the same value.
      {Cmp(Ident("title"), SignOp::kEq, Text("")), "([[title]] = '' OR [[title]] IS NULL)"},
      {Cmp(Ident("title"), SignOp::kNeq, Text("")),
       "([[title]] IS NOT '' AND [[title]] IS NOT NULL)"},
      {Cmp(Ident("title"), SignOp::kEq, Ident("null")), "([[title]] = '' OR [[title]] IS NULL)"},
      {Cmp(Ident("title"), SignOp::kNeq, Ident("Null")),
       "([[title]] IS NOT '' AND [[title]] IS NOT NULL)"},
      {Cmp(Text(""), SignOp::kEq, Ident("title")), "('' = [[title]] OR [[title]] IS NULL)"},
      {Cmp(Ident("null"), SignOp::kNeq, Ident("title")),
       "('' IS NOT [[title]] AND [[title]] IS NOT NULL)"},
      {Cmp(Text(""), SignOp::kEq, Ident("null")), "'' = ''"},
      {Cmp(Ident("null"), SignOp::kNeq, Text("")), "'' IS NOT ''"},
      {Cmp(Text(""), SignOp::kEq, Number("1")), "'' = {:t}"},
      // Two columns that may each be NULL.
      {Cmp(Ident("a"), SignOp::kEq, Ident("b")), "COALESCE([[a]], '') = COALESCE([[b]], '')"},
      {Cmp(Ident("a"), SignOp::kNeq, Ident("b")), "COALESCE([[a]], '') IS NOT COALESCE([[b]], '')"},
      // A NULL-safe side is compared with IS.
      {Cmp(Ident("data.x"), SignOp::kEq, Text("v")), "JSON_EXTRACT([[data]], '$.x') IS {:t}"},
      {Cmp(Ident("data.x"), SignOp::kNeq, Ident("a")),
       "JSON_EXTRACT([[data]], '$.x') IS NOT [[a]]"},
      {Cmp(Ident("data.x"), SignOp::kEq, Ident("null")), "JSON_EXTRACT([[data]], '$.x') IS NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Build({c.item}).sql, AsWholeFilter(c.want)) << c.want;
  }
}

TEST_F(FilterTest, OperandsBecomeRandomlyNamedParameters) {
  Built built = Build({Cmp(Ident("a"), SignOp::kEq, Text("x")),
                       Cmp(Number("-1.5"), SignOp::kLt, Ident("a"), JoinOp::kOr)});
  EXPECT_EQ(built.sql, "([[a]] = {:t} OR {:t} < [[a]])");
  ASSERT_EQ(built.params.size(), 2u);
  std::vector<dbx::Value> values;
  // Parameter names are random, so nothing here relies on the order of params: the name must occur
  // in the raw SQL and the values are searched for below.
  for (const auto& [name, value] : built.params) {
    EXPECT_NE(built.raw.find("{:" + name + "}"), std::string::npos) << name;
    values.push_back(value);
  }
  EXPECT_TRUE(std::find(values.begin(), values.end(), dbx::Value{std::string("x")}) !=
              values.end());
  EXPECT_TRUE(std::find(values.begin(), values.end(), dbx::Value{-1.5}) != values.end());
}

TEST_F(FilterTest, JoinsAndGroups) {
  // The join belongs to the item and links it to the one before it, so the join of a first item
  // has nothing to link and does not show in the SQL.
  auto a = [](JoinOp join = JoinOp::kAnd) {
    return Cmp(Ident("a"), SignOp::kGt, Ident("b"), join);
  };
  struct Case {
    ExprGroups groups;
    std::string want;
  };
  // A group of several items keeps its parentheses inside the list, while a group of one collapses
  // to the bare comparison. The title = '' case gets two pairs: one from the equality rule and one
  // because it is the whole filter.
  const Case cases[] = {
      {{a()}, "[[a]] > [[b]]"},
      {{a(), a(JoinOp::kAnd)}, "([[a]] > [[b]] AND [[a]] > [[b]])"},
      // One flat list: SQL gives AND precedence over OR as the filter language does.
      {{a(), a(JoinOp::kOr), a(JoinOp::kAnd)},
       "([[a]] > [[b]] OR [[a]] > [[b]] AND [[a]] > [[b]])"},
      {{a(), Group({a(), a(JoinOp::kOr)}, JoinOp::kAnd)},
       "([[a]] > [[b]] AND ([[a]] > [[b]] OR [[a]] > [[b]]))"},
      // A lone item that already joins parts keeps parentheses of its own.
      {{Group({a(), a(JoinOp::kOr)})}, "(([[a]] > [[b]] OR [[a]] > [[b]]))"},
      {{Group({a()})}, "[[a]] > [[b]]"},
      {{Cmp(Ident("title"), SignOp::kEq, Text(""))}, "(([[title]] = '' OR [[title]] IS NULL))"},
      {{Cmp(Ident("title"), SignOp::kEq, Text("")), a(JoinOp::kOr)},
       "(([[title]] = '' OR [[title]] IS NULL) OR [[a]] > [[b]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Build(c.groups).sql, c.want);
}

TEST_F(FilterTest, Errors) {
  struct Case {
    ExprGroups groups;
    std::string want;
  };
  // An empty nested group is an error even beside a valid comparison, and an operand error names
  // the side and the token. The resolver's own message is appended after the dash.
  const Case cases[] = {
      {{}, "empty filter expression"},
      {{Cmp(Ident("a"), SignOp::kEq, Ident("a")), Group({})}, "empty filter expression"},
      {{Cmp(Function("f"), SignOp::kEq, Ident("a"))},
       "invalid left operand \"f\" - unresolvable token type"},
      {{Cmp(Ident("a"), SignOp::kEq, Function("g"))},
       "invalid right operand \"g\" - unresolvable token type"},
      {{Cmp(Ident("missing"), SignOp::kEq, Ident("a"))},
       "invalid left operand \"missing\" - Failed to resolve field \"missing\"."},
      {{Cmp(Ident("a"), SignOp::kEq, Ident("missing"))},
       "invalid right operand \"missing\" - Failed to resolve field \"missing\"."},
      {{Cmp(Ident("a"), SignOp::kEq, Holder("nope"))},
       "invalid right operand \"nope\" - missing placeholder value \"nope\""},
  };
  for (const Case& c : cases) {
    auto expr = BuildGroupsExpr(c.groups, columns_, kDefaultFilterExprLimit);
    ASSERT_FALSE(expr.has_value()) << c.want;
    EXPECT_EQ(expr.error().Message(), c.want);
  }
  // 99 lies outside the operators, and both operands resolve within a limit of 1, so only the
  // operator can fail. The rest of the message is left unchecked.
  auto unknown =
      BuildGroupsExpr({Cmp(Ident("a"), static_cast<SignOp>(99), Ident("b"))}, columns_, 1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("unknown expression operator "));
}

TEST_F(FilterTest, ExpressionLimitCountsEveryComparisonOfEveryGroup) {
  auto comparisons = [](int n) {
    ExprGroups groups;
    for (int i = 0; i < n; ++i) groups.push_back(Cmp(Ident("a"), SignOp::kEq, Number("1")));
    return groups;
  };
  // The limit is inclusive: 200 comparisons pass and 201 fail, which also pins the default at 200.
  EXPECT_TRUE(BuildGroupsExpr(comparisons(200), columns_, kDefaultFilterExprLimit));
  auto over = BuildGroupsExpr(comparisons(201), columns_, kDefaultFilterExprLimit);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFilterExprLimit()));
  EXPECT_EQ(over.error().Message(), "max filter expressions limit reached");

  // 100 comparisons outside and 100 in the group make 200; the group itself costs nothing, so 200
  // is enough and 199 is one short.
  ExprGroups nested = comparisons(100);
  nested.push_back(Group(comparisons(100)));
  EXPECT_TRUE(BuildGroupsExpr(nested, columns_, 200));
  EXPECT_FALSE(BuildGroupsExpr(nested, columns_, 199));
  // A limit of 0 means no comparisons at all, not unlimited.
  EXPECT_FALSE(BuildGroupsExpr(comparisons(1), columns_, 0));
}

TEST_F(FilterTest, LikePatterns) {
  struct Case {
    std::string value;
    std::string pattern;
  };
  // A value with an unescaped % is taken as a finished pattern: ab% stays ab%. Otherwise it is
  // wrapped in % on both sides, with _ and lone backslashes escaped, so a_b becomes %a\_b%. An
  // already escaped sign is not escaped again and does not count as a wildcard: a\%b gives %a\%b%.
  // In a\\% the two backslashes form one escaped backslash, which leaves the % unescaped and the
  // value as it is.
  const Case cases[] = {
      {"abc", "%abc%"},     {"ab%", "ab%"},       {"%", "%"},           {"a_b", "%a\\_b%"},
      {"a\\_b", "%a\\_b%"}, {"a\\%b", "%a\\%b%"}, {"a\\b", "%a\\\\b%"}, {"a\\", "%a\\\\%"},
      {"", "%%"},           {"a\\\\%", "a\\\\%"}, {"it's", "%it's%"},
  };
  for (const Case& c : cases) {
    Built built = Build({Cmp(Ident("title"), SignOp::kLike, Text(c.value))});
    ASSERT_EQ(built.params.size(), 1u);
    EXPECT_EQ(built.params.begin()->second, dbx::Value{c.pattern}) << c.value;
  }
  // Numbers and placeholder values are matched by their text.
  Built number = Build({Cmp(Ident("title"), SignOp::kNlike, Number("1.50"))});
  // The literal is bound by its parsed value, so 1.50 loses its last zero before the pattern is
  // made.
  EXPECT_EQ(number.params.begin()->second, dbx::Value{std::string("%1.5%")});
  Built holder =
      Build({Cmp(Ident("title"), SignOp::kLike, Holder("p"))}, {{"p", boost::json::value(12)}});
  EXPECT_EQ(holder.params.begin()->second, dbx::Value{std::string("%12%")});
}

TEST_F(FilterTest, PlaceholdersBindTheirValues) {
  // Holds quotes, a backslash, a comment sign, a line break and {:other}, a name that is also
  // supplied below; pasting values into the filter text would change it somewhere.
  const std::string tricky = "it's \"quoted\" \\ // {:other}\nnext";
  struct Case {
    boost::json::value value;
    dbx::Value want;
  };
  // Booleans bind as 1 and 0, and arrays and objects as compact JSON text. 18446744073709551615 is
  // above the int64 maximum of 9223372036854775807, so it binds as a double instead of wrapping to
  // a negative number.
  const Case cases[] = {
      {boost::json::value(tricky), dbx::Value{tricky}},
      {boost::json::value(true), dbx::Value{int64_t{1}}},
      {boost::json::value(false), dbx::Value{int64_t{0}}},
      {boost::json::value(-7), dbx::Value{int64_t{-7}}},
      {boost::json::value(18446744073709551615ull), dbx::Value{18446744073709551615.0}},
      {boost::json::value(2.5), dbx::Value{2.5}},
      {boost::json::parse(R"([1,"a",{"b":null}])"),
       dbx::Value{std::string(R"([1,"a",{"b":null}])")}},
      {boost::json::parse(R"({"k":"v"})"), dbx::Value{std::string(R"({"k":"v"})")}},
  };
  for (const Case& c : cases) {
    Built built = Build({Cmp(Ident("a"), SignOp::kEq, Holder("v"))},
                        {{"v", c.value}, {"other", boost::json::value("x")}});
    // Even true and false stay parameters here, unlike the identifiers true and false, which
    // become literal 1 and 0.
    EXPECT_EQ(built.sql, "[[a]] = {:t}");
    ASSERT_EQ(built.params.size(), 1u);
    EXPECT_EQ(built.params.begin()->second, c.want) << boost::json::serialize(c.value);
  }
  // null and "" are empty values for equality.
  for (const auto& empty : {boost::json::value(nullptr), boost::json::value("")}) {
    EXPECT_EQ(Build({Cmp(Ident("a"), SignOp::kEq, Holder("v"))}, {{"v", empty}}).sql,
              AsWholeFilter("([[a]] = '' OR [[a]] IS NULL)"));
  }
  // Every use of a placeholder is a parameter of its own.
  Built twice = Build({Cmp(Holder("v"), SignOp::kEq, Holder("v"))}, {{"v", boost::json::value(1)}});
  // Both sides are known and not empty, so neither COALESCE nor a NULL test is added.
  EXPECT_EQ(twice.sql, "{:t} = {:t}");
  EXPECT_EQ(twice.params.size(), 2u);
}

// The value of the only parameter of a comparison of "a" with the macro.
dbx::Value MacroParam(FieldResolver& resolver, const std::string& macro) {
  // Greater-than has no special handling of empty values, so the SQL has one fixed shape, and the
  // limit of 1 covers the single comparison.
  auto expr = BuildGroupsExpr({Cmp(Ident("a"), SignOp::kGt, Ident(macro))}, resolver, 1);
  EXPECT_TRUE(expr.has_value()) << macro;
  if (!expr) return nullptr;
  Built built = BuildSQL(*expr);
  EXPECT_EQ(built.sql, "[[a]] > {:t}") << macro;
  return built.params.empty() ? dbx::Value{} : built.params.begin()->second;
}

TEST_F(FilterTest, DateTimeMacros) {
  using namespace std::chrono;
  // Read the clock on both sides, so that a test that runs across midnight still passes.
  auto expected = [](const std::string& macro) {
    // The system clock counts in UTC, so flooring to days gives midnight UTC, and the boundaries
    // below are UTC ones.
    const auto now = system_clock::now();
    const sys_days today = floor<days>(now);
    const year_month_day ymd{today};
    auto text = [](auto t) { return types::DateTime(t).String(); };
    // The end is one microsecond before the next midnight; the text keeps milliseconds, so it
    // prints as 23:59:59.999Z.
    const auto end = [&](sys_days d) { return text(d + days(1) - microseconds(1)); };
    if (macro == "@todayStart") return text(today);
    if (macro == "@todayEnd") return end(today);
    if (macro == "@monthStart") return text(sys_days(ymd.year() / ymd.month() / 1));
    // last picks the final day whatever the length of the month, 28 to 31.
    if (macro == "@monthEnd") return end(sys_days(ymd.year() / ymd.month() / last));
    if (macro == "@yearStart") return text(sys_days(ymd.year() / January / 1));
    if (macro == "@yearEnd") return end(sys_days(ymd.year() / December / 31));
    if (macro == "@day") return std::to_string(static_cast<unsigned>(ymd.day()));
    if (macro == "@month") return std::to_string(static_cast<unsigned>(ymd.month()));
    if (macro == "@year") return std::to_string(static_cast<int>(ymd.year()));
    // c_encoding counts from Sunday as 0 to Saturday as 6.
    if (macro == "@weekday") return std::to_string(weekday(today).c_encoding());
    return std::string();
  };
  for (std::string macro : {"@todayStart", "@todayEnd", "@monthStart", "@monthEnd", "@yearStart",
                            "@yearEnd", "@day", "@month", "@year", "@weekday"}) {
    std::string before = expected(macro);
    dbx::Value got = MacroParam(columns_, macro);
    std::string after = expected(macro);
    // SQLValueText brings whatever type the macro bound, an integer or a text, to one form that
    // can be compared with the expected string.
    std::string text = types::SQLValueText(got);
    EXPECT_TRUE(text == before || text == after) << macro << " " << text;
  }
  EXPECT_TRUE(MacroParam(columns_, "@todayEnd") != dbx::Value{} &&
              types::SQLValueText(MacroParam(columns_, "@todayEnd")).ends_with(" 23:59:59.999Z"));

  // Instants near now, and parts of the current time within their ranges.
  auto instant = [&](const std::string& macro) {
    // Scan turns the bound value back into a time point, so the checks below can do arithmetic on
    // it.
    return types::DateTime::Scan(MacroParam(columns_, macro)).Time();
  };
  const auto now = system_clock::now();
  EXPECT_LT(abs(duration_cast<seconds>(instant("@now") - now).count()), 60);
  // @yesterday and @tomorrow are the current time moved by 24 hours, not a midnight, which is why
  // adding or taking a day lands within 60 seconds of now.
  EXPECT_LT(abs(duration_cast<seconds>(instant("@yesterday") + days(1) - now).count()), 60);
  EXPECT_LT(abs(duration_cast<seconds>(instant("@tomorrow") - days(1) - now).count()), 60);
  for (auto [macro, max] : {std::pair{"@second", 59}, {"@minute", 59}, {"@hour", 23}}) {
    dbx::Value v = MacroParam(columns_, macro);
    // SQLite sorts every number before every text, so a part bound as text would compare wrongly
    // with a JSON number.
    ASSERT_TRUE(std::holds_alternative<int64_t>(v)) << macro;
    EXPECT_GE(std::get<int64_t>(v), 0);
    EXPECT_LE(std::get<int64_t>(v), max);
  }
  // An unknown @ name goes to the resolver.
  EXPECT_FALSE(BuildGroupsExpr({Cmp(Ident("a"), SignOp::kGt, Ident("@later"))}, columns_, 1));
}

TEST(FilterMultiMatchTest, PlainOperatorsRequireEveryValue) {
  // Stands for columns reached through a join: Identifier is the joined row's value and MultiMatch
  // the sub-query over all values of the row. safe also sets NoCoalesce; title has one value.
  TableResolver resolver({
      {"tags", MultiColumn("[[t.name]]", "SELECT [[name]] as [[multiMatchValue]] FROM {{tags}}")},
      {"more", MultiColumn("[[m.name]]", "SELECT [[v]] as [[multiMatchValue]] FROM {{more}}")},
      {"safe",
       [] {
         ResolverResult r =
             MultiColumn("[[s.v]]", "SELECT [[v]] as [[multiMatchValue]] FROM {{s}}");
         r.NoCoalesce = true;
         return r;
       }()},
      {"title", Column("[[title]]")},
  });
  struct Case {
    fexpr::ExprGroup item;
    std::string want;
  };
  // A plain operator adds a search for a counterexample: NOT EXISTS over the values WHERE NOT the
  // same comparison, so one failing value rejects the row. The any-form keeps the outer comparison
  // alone. With several values on both sides, the sub-queries are joined with no ON condition,
  // which pairs each left value with each right one.
  const Case cases[] = {
      {Cmp(Ident("tags"), SignOp::kEq, Text("a")),
       "(([[t.name]] = {:t}) AND (NOT EXISTS (SELECT 1 FROM (SELECT [[name]] as "
       "[[multiMatchValue]] FROM {{tags}}) {{__sm}} WHERE NOT ([[__sm.multiMatchValue]] = "
       "{:t}))))"},
      {Cmp(Ident("tags"), SignOp::kAnyEq, Text("a")), "[[t.name]] = {:t}"},
      {Cmp(Ident("tags"), SignOp::kAnyLike, Text("a")), "[[t.name]] LIKE {:t} ESCAPE '\\'"},
      // The operand order is kept when the values are on the right.
      {Cmp(Ident("title"), SignOp::kLt, Ident("tags")),
       "(([[title]] < [[t.name]]) AND (NOT EXISTS (SELECT 1 FROM (SELECT [[name]] as "
       "[[multiMatchValue]] FROM {{tags}}) {{__sm}} WHERE NOT ([[title]] < "
       "[[__sm.multiMatchValue]]))))"},
      {Cmp(Ident("tags"), SignOp::kNeq, Ident("more")),
       "((COALESCE([[t.name]], '') IS NOT COALESCE([[m.name]], '')) AND (NOT EXISTS (SELECT 1 "
       "FROM (SELECT [[name]] as [[multiMatchValue]] FROM {{tags}}) {{__ml}} LEFT JOIN (SELECT "
       "[[v]] as [[multiMatchValue]] FROM {{more}}) {{__mr}} WHERE NOT "
       "(COALESCE([[__ml.multiMatchValue]], '') IS NOT COALESCE([[__mr.multiMatchValue]], "
       "'')))))"},
      // A NULL-safe side stays NULL-safe inside.
      {Cmp(Ident("safe"), SignOp::kEq, Ident("title")),
       "(([[s.v]] IS [[title]]) AND (NOT EXISTS (SELECT 1 FROM (SELECT [[v]] as "
       "[[multiMatchValue]] FROM {{s}}) {{__sm}} WHERE NOT ([[__sm.multiMatchValue]] IS "
       "[[title]]))))"},
  };
  for (const Case& c : cases) {
    auto expr = BuildGroupsExpr({c.item}, resolver, 10);
    ASSERT_TRUE(expr.has_value()) << expr.error().Message();
    EXPECT_EQ(BuildSQL(*expr).sql, AsWholeFilter(c.want));
  }

  // The inner comparison binds the same LIKE pattern as the outer one.
  auto like = BuildGroupsExpr({Cmp(Ident("tags"), SignOp::kLike, Text("x_"))}, resolver, 1);
  ASSERT_TRUE(like);
  Built built = BuildSQL(*like);
  // Two {:t} appear in the SQL below but there is one parameter: both comparisons refer to the
  // same name.
  ASSERT_EQ(built.params.size(), 1u);
  EXPECT_EQ(built.params.begin()->second, dbx::Value{std::string("%x\\_%")});
  EXPECT_EQ(built.sql,
            "((([[t.name]] LIKE {:t} ESCAPE '\\') AND (NOT EXISTS (SELECT 1 FROM (SELECT [[name]] "
            "as [[multiMatchValue]] FROM {{tags}}) {{__sm}} WHERE NOT ([[__sm.multiMatchValue]] "
            "LIKE {:t} ESCAPE '\\')))))");
}

TEST(FilterAfterBuildTest, LeftThenRightWrapTheCondition) {
  auto wrapping = [](std::string identifier, std::string tag) {
    ResolverResult r = Column(std::move(identifier));
    // The hook runs after wrapping has returned, so tag is captured by value.
    r.AfterBuild = [tag](dbx::ExpressionPtr e) {
      return dbx::And({std::move(e), dbx::NewExp(tag)});
    };
    return r;
  };
  TableResolver resolver({{"l", wrapping("[[l]]", "L")}, {"r", wrapping("[[r]]", "R")}});
  auto expr = BuildGroupsExpr({Cmp(Ident("l"), SignOp::kGt, Ident("r"))}, resolver, 1);
  ASSERT_TRUE(expr);
  // L sits innermost, so the left hook ran first and the right hook wrapped its result.
  EXPECT_EQ(BuildSQL(*expr).sql, AsWholeFilter("(([[l]] > [[r]]) AND (L)) AND (R)"));
}

}  // namespace
}  // namespace kd::search
