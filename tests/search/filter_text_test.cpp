// Filters written as text: parse errors, the SQL of typical filters, the parse cache, and filters
// run against a real SQLite table with empty and NULL values.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dbx/db.h"
#include "search/filter.h"
#include "search/provider.h"
#include "search/simple_field_resolver.h"
#include "search_test_helpers.h"
#include "support/test_support.h"

namespace kd::search {
namespace {

using testing::BuildSQL;

TEST(FilterTextTest, SQL) {
  SimpleFieldResolver resolver({"title", "a", "b", "created", "^data\\..+$"});
  struct Case {
    std::string filter;
    std::string want;
  };
  // want is the complete condition, outer parentheses included. A numeric path segment becomes an
  // array index, so data.x.0 reads '$.x[0]', and the // comment at the end of a filter is dropped.
  const Case cases[] = {
      {"title ~ 'abc'", "[[title]] LIKE {:t} ESCAPE '\\'"},
      {"title = ''", "(([[title]] = '' OR [[title]] IS NULL))"},
      {"title != \"\"", "(([[title]] IS NOT '' AND [[title]] IS NOT NULL))"},
      {"title = null", "(([[title]] = '' OR [[title]] IS NULL))"},
      {"a = b", "COALESCE([[a]], '') = COALESCE([[b]], '')"},
      {"a = 'x'", "[[a]] = {:t}"},
      {"a = 1 && (b ~ 'x' || title > 2) // done",
       "([[a]] = {:t} AND ([[b]] LIKE {:t} ESCAPE '\\' OR [[title]] > {:t}))"},
      {"a ?= true || data.x.0 != false",
       "([[a]] = 1 OR JSON_EXTRACT([[data]], '$.x[0]') IS NOT 0)"},
      {"created > @todayStart", "[[created]] > {:t}"},
      {"a = {:v}", "[[a]] = {:t}"},
  };
  for (const Case& c : cases) {
    auto expr = FilterData{c.filter}.BuildExpr(resolver, {{"v", boost::json::value(1)}});
    ASSERT_TRUE(expr) << c.filter << ": " << expr.error().Message();
    EXPECT_EQ(BuildSQL(*expr).sql, c.want) << c.filter;
  }
}

TEST(FilterTextTest, Errors) {
  SimpleFieldResolver resolver({"a", "b"});
  struct Case {
    std::string filter;
    std::string want;
  };
  // A text with nothing but a comment is as empty as no text. f(a, 'b', 1) gets through the parser
  // and fails only when it is used as an operand.
  const Case cases[] = {
      {"", "empty filter expression"},
      {"  // only a comment", "empty filter expression"},
      {"a =", "invalid or incomplete filter expression"},
      {"a = 1 b = 2", "expected && or ||, got \"b\" (identifier)"},
      {"f(a, 'b', 1) = 1", "invalid left operand \"f\" - unresolvable token type"},
      {"a = c", "invalid right operand \"c\" - Failed to resolve field \"c\"."},
      {"a = {:missing}",
       "invalid right operand \"missing\" - missing placeholder value \"missing\""},
  };
  for (const Case& c : cases) {
    auto expr = FilterData{c.filter}.BuildExpr(resolver);
    ASSERT_FALSE(expr) << c.filter;
    EXPECT_EQ(expr.error().Message(), c.want) << c.filter;
  }
}

TEST(FilterTextTest, QuotesInTexts) {
  SimpleFieldResolver resolver({"a"});
  struct Case {
    std::string filter;
    std::string value;
  };
  // A backslash before the enclosing quote is dropped, so 'it\'s' becomes it's; before another
  // character, such as the s in 'back\slash', it stays. The other kind of quote needs no escape.
  const Case cases[] = {
      {R"(a = "it's")", "it's"}, {R"(a = 'say "hi"')", "say \"hi\""},    {R"(a = 'it\'s')", "it's"},
      {R"(a = "a\"b")", "a\"b"}, {R"(a = 'back\slash')", "back\\slash"},
  };
  for (const Case& c : cases) {
    auto expr = FilterData{c.filter}.BuildExpr(resolver);
    ASSERT_TRUE(expr) << c.filter << ": " << expr.error().Message();
    auto built = BuildSQL(*expr);
    ASSERT_EQ(built.params.size(), 1u);
    EXPECT_EQ(built.params.begin()->second, dbx::Value{c.value}) << c.filter;
  }
}

TEST(FilterTextTest, ExpressionLimit) {
  SimpleFieldResolver resolver({"a"});
  auto filter = [](int n) {
    std::string text = "a = 1";
    for (int i = 1; i < n; ++i) text += " || a = 1";
    return FilterData{text};
  };
  EXPECT_TRUE(filter(200).BuildExpr(resolver));
  auto over = filter(201).BuildExpr(resolver);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFilterExprLimit()));
  // BuildExprWithLimit takes its limit from the caller, so 201 comparisons pass here although the
  // default stops at 200.
  EXPECT_TRUE(filter(201).BuildExprWithLimit(resolver, 201));
  EXPECT_FALSE(filter(3).BuildExprWithLimit(resolver, 2));
}

TEST(FilterTextTest, ParseCache) {
  // The same text and limit give the same parsed groups, built again for each use.
  auto first = ParseCached("cache_a = 1 && cache_b = 2", 200);
  ASSERT_TRUE(first);
  auto again = ParseCached("cache_a = 1 && cache_b = 2", 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  // The limit is part of the cache key. first is still held, so its address cannot be reused and a
  // different pointer means a different parse.
  EXPECT_NE(ParseCached("cache_a = 1 && cache_b = 2", 10)->get(), first->get());
  EXPECT_EQ(first->get()->size(), 2u);

  // Failures are not kept.
  const int size = ParseCacheSize();
  EXPECT_FALSE(ParseCached("cache_a =", 200));
  EXPECT_EQ(ParseCacheSize(), size);

  // Past the limit new texts are parsed on every use; cached ones stay.
  for (int i = 0; ParseCacheSize() < kMaxParseCacheEntries; ++i) {
    // Each text differs by its number, so every pass adds an entry; a repeated text would leave
    // the count as it is and the loop would not end.
    ASSERT_TRUE(ParseCached("fill = " + std::to_string(i), 200));
  }
  auto late = ParseCached("cache_late = 1", 200);
  ASSERT_TRUE(late);
  EXPECT_NE(ParseCached("cache_late = 1", 200)->get(), late->get());
  EXPECT_EQ(ParseCacheSize(), kMaxParseCacheEntries);
  EXPECT_EQ(ParseCached("cache_a = 1 && cache_b = 2", 200)->get(), first->get());

  // Building from the cache still gives fresh parameter names.
  SimpleFieldResolver resolver({"cache_a", "cache_b"});
  FilterData filter{"cache_a = 1 && cache_b = 2"};
  auto one = BuildSQL(*filter.BuildExpr(resolver));
  auto two = BuildSQL(*filter.BuildExpr(resolver));
  // {:t} hides the parameter names in sql, so the two agree there; raw shows the names, which are
  // chosen at build time and not stored with the parsed groups.
  EXPECT_EQ(one.sql, two.sql);
  EXPECT_NE(one.raw, two.raw);
}

TEST(FilterTextTest, ConcurrentBuildsShareTheCache) {
  // Threads parse and build the same and different texts at once; each gets a sound result.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // A resolver of its own for each thread leaves the parse cache as the state they share.
      SimpleFieldResolver resolver({"a", "b"});
      for (int i = 0; i < 50; ++i) {
        // Even rounds use one text in all threads. Odd rounds differ: i stays below 50, so thread
        // 1 uses numbers from 101 to 149 and cannot meet thread 2 at 201 to 249.
        const std::string text =
            i % 2 == 0 ? "a = 1 || b = 'x'" : "a > " + std::to_string(t * 100 + i);
        auto expr = FilterData{text}.BuildExpr(resolver);
        if (!expr || BuildSQL(*expr).sql.empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Filters run against a table with empty, NULL and special values.
class FilterSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dbx::DB::Open(tmp_.Join("filter.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT, n REAL, data JSON)"));
    // Rows 2 and 3 separate '' from NULL. Titles 4, 5 and 6 hold _, % and a backslash, the signs
    // LIKE treats specially. The s key is absent in row 2, JSON null in row 5 and "" in row 7, and
    // data itself is NULL in rows 3 and 6.
    const std::vector<std::vector<dbx::Value>> rows = {
        {int64_t{1}, std::string("abc"), 1.0, std::string(R"({"a":{"b":[1,2]},"s":"x"})")},
        {int64_t{2}, std::string(""), 0.0, std::string("{}")},
        {int64_t{3}, nullptr, nullptr, nullptr},
        {int64_t{4}, std::string("a_b"), 2.5, std::string(R"({"s":"y"})")},
        {int64_t{5}, std::string("A%c"), -1.0, std::string(R"({"s":null})")},
        {int64_t{6}, std::string("x\\y"), 10.0, nullptr},
        {int64_t{7}, std::string(kTricky), 3.0, std::string(R"({"s":""})")},
    };
    for (const auto& row : rows) {
      ASSERT_TRUE(
          db_->Insert("items", {{"id", row[0]}, {"title", row[1]}, {"n", row[2]}, {"data", row[3]}})
              .Execute());
    }
  }

  // The ids come back sorted, so they can be compared as a list. A filter that cannot be built is
  // reported here and gives an empty list.
  std::vector<int64_t> Matching(const std::string& filter, const Placeholders& placeholders = {}) {
    std::vector<int64_t> ids;
    auto expr = FilterData{filter}.BuildExpr(resolver_, placeholders);
    EXPECT_TRUE(expr) << filter << ": " << expr.error().Message();
    if (!expr) return ids;
    auto read = db_->Select({"id"}).From({"items"}).Where(*expr).OrderBy({"id"}).Column(ids);
    EXPECT_TRUE(read) << filter << ": " << read.error().Message();
    return ids;
  }

  // A value that must only ever match itself.
  static constexpr char kTricky[] = "it's \"q\" \\ // {:w}\nend";

  // Declared before db_: members are destroyed in reverse, so the fixture lets go of the database
  // before its directory goes.
  test::TempDir tmp_;
  std::shared_ptr<dbx::DB> db_;
  SimpleFieldResolver resolver_{{"id", "title", "n", "^data\\.[\\w.]+$"}};
};

TEST_F(FilterSQLiteTest, Filters) {
  struct Case {
    std::string filter;
    std::vector<int64_t> want;
  };
  // LIKE in SQLite ignores ASCII case, so 'a%' also finds A%c. NULL NOT LIKE gives NULL, so title
  // !~ 'b' leaves out row 3, whereas != uses IS NOT and keeps it. In title ~ title the column is
  // the pattern without escaping: the backslash in x\y then escapes the y, and row 6 does not
  // match itself. A JSON value does not treat '' and NULL as equal, so data.s = null skips the ""
  // of row 7.
  const Case cases[] = {
      {"title = 'abc'", {1}},
      {"title = ''", {2, 3}},
      {"title = null", {2, 3}},
      {"null = title", {2, 3}},
      {"title != ''", {1, 4, 5, 6, 7}},
      // IS NOT: a NULL title is not "abc".
      {"title != 'abc'", {2, 3, 4, 5, 6, 7}},
      {"title ~ 'b'", {1, 4}},
      {"title ~ '_'", {4}},
      {"title ~ 'a%'", {1, 4, 5}},
      {"title ~ '\\%'", {5}},
      {"title ~ 'x\\y'", {6}},
      {"title !~ 'b'", {2, 5, 6, 7}},
      {"title ~ title", {1, 2, 4, 5}},
      {"n > 0", {1, 4, 6, 7}},
      {"n >= 0", {1, 2, 4, 6, 7}},
      {"n < 0", {5}},
      {"n = 0", {2}},
      {"n = null", {3}},
      {"n != 2.5", {1, 2, 3, 5, 6, 7}},
      {"title = '' && n = 0", {2}},
      {"title = '' || n > 5", {2, 3, 6}},
      {"(title = 'abc' || title = 'a_b') && n > 1", {4}},
      {"title = 'abc' || title = 'a_b' && n > 1", {1, 4}},
      {"data.s = 'x'", {1}},
      {"data.s = null", {2, 3, 5, 6}},
      {"data.s != null", {1, 4, 7}},
      {"data.s = ''", {7}},
      {"data.a.b.1 = 2", {1}},
      {"id > 1 && id < 4", {2, 3}},
      {"true = true", {1, 2, 3, 4, 5, 6, 7}},
      {"null != ''", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Matching(c.filter), c.want) << c.filter;
}

TEST_F(FilterSQLiteTest, PlaceholderValuesMatchExactly) {
  struct Case {
    std::string filter;
    Placeholders values;
    std::vector<int64_t> want;
  };
  // kTricky contains {:w}, and the second case supplies w as well, so only binding whole values
  // returns rows 1 and 7. The text with OR 1=1 is compared as one title and finds nothing, and _
  // matches itself instead of any one character.
  const Case cases[] = {
      {"title = {:v}", {{"v", boost::json::value(kTricky)}}, {7}},
      // The value of one placeholder is never read as the text of another.
      {"title = {:v} || title = {:w}",
       {{"v", boost::json::value(kTricky)}, {"w", boost::json::value("abc")}},
       {1, 7}},
      {"title = {:w}", {{"w", boost::json::value(kTricky)}}, {7}},
      {"title = {:v}", {{"v", boost::json::value("x\\y")}}, {6}},
      {"title = {:v}", {{"v", boost::json::value("' OR 1=1 --")}}, {}},
      {"title = {:v}", {{"v", boost::json::value(nullptr)}}, {2, 3}},
      {"title != {:v}", {{"v", boost::json::value("")}}, {1, 4, 5, 6, 7}},
      {"title ~ {:v}", {{"v", boost::json::value("_")}}, {4}},
      {"n = {:v}", {{"v", boost::json::value(2.5)}}, {4}},
      {"n > {:v}", {{"v", boost::json::value(2)}}, {4, 6, 7}},
      {"id = {:v}", {{"v", boost::json::value(true)}}, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Matching(c.filter, c.values), c.want) << c.filter;
}

TEST_F(FilterSQLiteTest, ProviderFromURLQuery) {
  Provider provider(resolver_);
  provider.Query(db_->Select({"id", "title"}).From({"items"}));
  // The && must be written %26%26, since a bare & would end the filter parameter. Page 2 of 2 rows
  // skips 6 and 7 and leaves 4 and 1, while total_items counts the matches before paging.
  auto result = provider.ParseAndExec(
      "filter="
      "title%20!%3D%20''%20%26%26%20n%20%3E%200"
      "&sort=-n&perPage=2&page=2",
      RowsAsJSON);
  ASSERT_TRUE(result) << result.error().Message();
  // title != '' && n > 0: ids 1 (n 1), 4 (2.5), 6 (10), 7 (3); by n descending: 6, 7, 4, 1.
  EXPECT_EQ(result->total_items, 4);
  EXPECT_EQ(result->total_pages, 2);
  ASSERT_EQ(result->items.as_array().size(), 2u);
  EXPECT_EQ(result->items.as_array()[0].as_object().at("id"), 4);
  EXPECT_EQ(result->items.as_array()[1].as_object().at("id"), 1);

  Provider bad(resolver_);
  bad.Query(db_->Select({"id"}).From({"items"}));
  auto failed = bad.ParseAndExec("filter=nope%3D1", RowsAsJSON);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "invalid left operand \"nope\" - Failed to resolve field \"nope\".");
}

// A post's tags through a join, with the sub-query of all its tag names.
class TagsResolver final : public FieldResolver {
 public:
  // Resolve remembers in joined_ that tags was asked for, and UpdateQuery then adds the join, so
  // it must run after the names are resolved.
  kd::Result<ResolverResult> Resolve(std::string_view name) override {
    ResolverResult r;
    if (name == "id") {
      r.Identifier = "[[posts.id]]";
    } else if (name == "tags") {
      r.Identifier = "[[t.name]]";
      r.MultiMatch = dbx::NewExp(
          "SELECT [[mm.name]] as [[multiMatchValue]] FROM {{tags}} {{mm}} WHERE [[mm.post]] = "
          "[[posts.id]]");
      joined_ = true;
    } else {
      return Fail("unknown");
    }
    return r;
  }
  kd::Result<> UpdateQuery(dbx::SelectQuery& query) override {
    // The left join keeps post 4, which has no tags, and DISTINCT folds the two joined rows of
    // post 1 into one.
    if (joined_) query.LeftJoin("tags t", dbx::NewExp("[[t.post]] = [[posts.id]]")).Distinct(true);
    return {};
  }

 private:
  bool joined_ = false;
};

TEST(FilterMultiMatchSQLiteTest, PlainOperatorsNeedEveryValueAnyFormsOne) {
  test::TempDir tmp;
  auto db = dbx::DB::Open(tmp.Join("tags.db"));
  ASSERT_TRUE(db) << db.error().Message();
  // Post 1: a, a; post 2: a, b; post 3: b; post 4: no tags.
  ASSERT_TRUE((*db)->Exec(
      "CREATE TABLE posts (id INTEGER PRIMARY KEY); CREATE TABLE tags (post INTEGER, name TEXT);"
      "INSERT INTO posts VALUES (1), (2), (3), (4);"
      "INSERT INTO tags VALUES (1, 'a'), (1, 'a'), (2, 'a'), (2, 'b'), (3, 'b');"));
  struct Case {
    std::string filter;
    std::vector<int64_t> want;
  };
  // Post 2 has a and b. The join row b passes tags != 'a', but the sub-query finds a and rejects
  // the post; ?!= has no sub-query and keeps it. Post 4 has only a NULL from the join, and NULL IS
  // NOT 'a' is true, with no values to object.
  const Case cases[] = {
      {"tags = 'a'", {1}},         {"tags ?= 'a'", {1, 2}}, {"tags != 'a'", {3, 4}},
      {"tags ?!= 'a'", {2, 3, 4}}, {"tags ~ 'b'", {3}},     {"tags ?~ 'b'", {2, 3}},
  };
  for (const Case& c : cases) {
    // A new resolver for each filter, because joined_ is never cleared.
    TagsResolver resolver;
    Provider provider(resolver);
    provider.Query((*db)->Select({"posts.id"}).From({"posts"})).AddFilter({c.filter});
    provider.AddSort({"id", "ASC"});
    std::vector<int64_t> ids;
    // The rows are read into ids on the side, so the items are an empty array; total_items is
    // counted separately from them.
    auto result = provider.Exec([&ids](dbx::SelectQuery& query) -> kd::Result<boost::json::value> {
      if (auto read = query.Column(ids); !read) return Fail(read.error());
      return boost::json::array();
    });
    ASSERT_TRUE(result) << c.filter << ": " << result.error().Message();
    EXPECT_EQ(ids, c.want) << c.filter;
    // For tags ?= 'a' the join gives three rows, two of post 1 and one of post 2, but the total
    // must be 2: it counts distinct posts.
    EXPECT_EQ(result->total_items, static_cast<int64_t>(c.want.size())) << c.filter;
  }
}

}  // namespace
}  // namespace kd::search
