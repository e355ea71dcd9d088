// The list provider over a real SQLite file: paging, totals, sorting, filtering, limits, the URL
// query and the envelope.
#include "search/provider.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <mutex>

#include "dbx/db.h"
#include "search/simple_field_resolver.h"
#include "support/test_support.h"
#include "tools/types/json_text.h"

namespace kd::search {
namespace {

// Runs the list provider against a 25-row SQLite table and checks the items, counts, SQL text and
// error messages that come back. SetUp builds a fresh database for each test, and NewProvider
// hands out a provider already bound to a select on that table. The tests then chain setters and
// finish with Exec, whose argument is the loader that turns the built query into items. Ids reads
// a result back as plain ids, to compare with IdRange or literal lists. The URL parsing cases need
// no database: they stop after Parse and read the getters.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dbx::DB::Open(tmp_.Join("list.db") + "?_pragma=journal_mode(WAL)");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null db_.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(
        "CREATE TABLE logs (id TEXT PRIMARY KEY, level INTEGER, message TEXT, data JSON)"));
    // 25 rows: l01..l25, level = i % 3, every fifth message NULL.
    for (int i = 1; i <= kRows; ++i) {
      // The leading zero keeps text order equal to numeric order: l02 sorts before l10, while l2
      // would sort after it. Two digits are enough up to 99 rows.
      char id[8];
      std::snprintf(id, sizeof(id), "l%02d", i);
      dbx::Value message = i % 5 == 0 ? dbx::Value{nullptr} : dbx::Value{"m" + std::to_string(i)};
      ASSERT_TRUE(db_->Insert("logs", {{"id", dbx::Value{std::string(id)}},
                                       {"level", dbx::Value{int64_t{i % 3}}},
                                       {"message", message},
                                       {"data", dbx::Value{"{\"n\":" + std::to_string(i) + "}"}}})
                      .Execute());
    }
  }

  // Sets no sort, paging or filter, so callers start from the defaults. Only id is selected, which
  // is all Ids needs; a test that wants more columns calls Query again, which replaces this
  // select.
  Provider NewProvider() {
    Provider provider(resolver_);
    provider.Query(db_->Select({"id"}).From({"logs"}));
    return provider;
  }

  // The ids of the items of a result.
  static std::vector<std::string> Ids(const Result& result) {
    // Needs items to be an array of objects with a text id, as RowsAsJSON gives for these selects.
    // A loader that returns another shape cannot be checked with this.
    std::vector<std::string> ids;
    for (const auto& item : result.items.as_array()) {
      ids.emplace_back(item.as_object().at("id").as_string());
    }
    return ids;
  }

  // Both ends are included, in the same padded form that SetUp writes: IdRange(21, 25) gives l21
  // to l25.
  static std::vector<std::string> IdRange(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i <= to; ++i) {
      char id[8];
      std::snprintf(id, sizeof(id), "l%02d", i);
      ids.emplace_back(id);
    }
    return ids;
  }

  // The page counts and id ranges written out in the tests rest on this number, so change them
  // together.
  static constexpr int kRows = 25;
  test::TempDir tmp_;
  // Members are destroyed in reverse order, so this handle is released before tmp_, which holds
  // the file's directory.
  std::shared_ptr<dbx::DB> db_;
  // The entry starting with ^ is a pattern: it admits data.n, but not a deeper path such as
  // data.a.b.
  SimpleFieldResolver resolver_{{"id", "level", "message", "^data\\.\\w+$"}};
};

TEST_F(ProviderTest, PagesAndTotals) {
  struct Case {
    int64_t page, per_page;
    int64_t want_page, want_per_page;
    std::vector<std::string> want_ids;
    int64_t want_total_pages;
  };
  // A page below 1 becomes 1, a page size of 0 or less becomes 30, and one above 1000 is cut to
  // 1000. A page past the end is not pulled back: page 4 of 3 is reported as 4 with no items.
  // Total pages round up, so 25 rows at 10 per page make 3, and at 25 per page exactly 1.
  const Case cases[] = {
      {1, 10, 1, 10, IdRange(1, 10), 3},
      {3, 10, 3, 10, IdRange(21, 25), 3},
      {4, 10, 4, 10, {}, 3},
      {0, 10, 1, 10, IdRange(1, 10), 3},
      {-5, 10, 1, 10, IdRange(1, 10), 3},
      {1, 0, 1, 30, IdRange(1, 25), 1},
      {1, -1, 1, 30, IdRange(1, 25), 1},
      {1, 5000, 1, 1000, IdRange(1, 25), 1},
      {2, 24, 2, 24, IdRange(25, 25), 2},
      {2, 25, 2, 25, {}, 1},
      // An offset past what 64 bits hold reads nothing.
      {std::numeric_limits<int64_t>::max(), 1000, std::numeric_limits<int64_t>::max(), 1000, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " perPage " << c.per_page);
    Provider provider = NewProvider();
    // The ids are compared in order, and SQL promises no row order without an ORDER BY.
    provider.Page(c.page).PerPage(c.per_page).AddSort({"id", "ASC"});
    auto result = provider.Exec(RowsAsJSON);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->page, c.want_page);
    EXPECT_EQ(result->per_page, c.want_per_page);
    EXPECT_EQ(Ids(*result), c.want_ids);
    EXPECT_EQ(result->total_items, kRows);
    EXPECT_EQ(result->total_pages, c.want_total_pages);
  }
}

TEST_F(ProviderTest, SkipTotal) {
  Provider provider = NewProvider();
  // The page itself is still read; only the count is left out, and both totals then hold -1, which
  // no real count can give.
  provider.SkipTotal(true).PerPage(2).AddSort({"id", "DESC"});
  auto result = provider.Exec(RowsAsJSON);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Ids(*result), (std::vector<std::string>{"l25", "l24"}));
  EXPECT_EQ(result->total_items, -1);
  EXPECT_EQ(result->total_pages, -1);
}

TEST_F(ProviderTest, EnvelopeKeysInOrder) {
  Result result;
  result.items = boost::json::array{boost::json::object{{"id", "a"}}};
  result.page = 2;
  result.per_page = 1;
  result.total_items = 3;
  result.total_pages = 3;
  // Comparing the written text pins the key order, which equality of Boost.JSON objects ignores.
  EXPECT_EQ(types::WriteJSON(result.ToJSON()),
            R"({"items":[{"id":"a"}],"page":2,"perPage":1,"totalItems":3,"totalPages":3})");
  EXPECT_EQ(types::WriteJSON(Result{}.ToJSON()),
            R"({"items":[],"page":1,"perPage":30,"totalItems":-1,"totalPages":-1})");
}

TEST_F(ProviderTest, SortsInOrder) {
  Provider provider = NewProvider();
  // Eight rows have level 2 (2, 5, up to 23), so that level alone fills the page of six and the
  // order inside it comes from the second term.
  provider.PerPage(6).Sort(ParseSortFromString("-level,+id"));
  auto result = provider.Exec(RowsAsJSON);
  ASSERT_TRUE(result) << result.error().Message();
  // level 2: l02, l05, l08, l11, l14, l17...
  EXPECT_EQ(Ids(*result), (std::vector<std::string>{"l02", "l05", "l08", "l11", "l14", "l17"}));

  Provider by_path = NewProvider();
  // The extracted values sort as numbers. As text, 9 and 8 would come before 25 and the page would
  // hold l09 and l08.
  by_path.PerPage(2).Sort(ParseSortFromString("-data.n"));
  result = by_path.Exec(RowsAsJSON);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Ids(*result), (std::vector<std::string>{"l25", "l24"}));
}

TEST_F(ProviderTest, CountAndRowIdUseTheListedTable) {
  std::mutex mu;
  std::vector<std::string> statements;
  dbx::Observers observers;
  // The test relies neither on the thread that logs nor on the order of the two statements, hence
  // the lock here and the sort below. The lambda refers to locals, so db_ must run no more queries
  // once this test returns.
  observers.LogFunc = [&](std::string_view sql) {
    std::lock_guard lock(mu);
    statements.emplace_back(sql);
  };
  db_->SetObservers(observers);

  for (std::string from : {"logs", "logs l"}) {
    statements.clear();
    Provider provider(resolver_);
    provider.Query(db_->Select({"id"}).Distinct(true).From({from}))
        .PerPage(2)
        .Sort(ParseSortFromString("@rowid,-id"));
    auto result = provider.Exec(RowsAsJSON);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->total_items, kRows);
    // Once the table has an alias, the count and row id columns must be qualified with it: "logs
    // l" gives l.id.
    const std::string table = from == "logs" ? "logs" : "l";
    const std::string from_sql = from == "logs" ? "`logs`" : "`logs` `l`";
    std::vector<std::string> sql;
    // "[0.1ms] Query SQL: SELECT ..."
    for (const std::string& s : statements) sql.push_back(s.substr(s.find("SELECT")));
    // COUNT sorts before DISTINCT, so the count query lands first whichever was logged first.
    std::sort(sql.begin(), sql.end());
    EXPECT_EQ(sql, (std::vector<std::string>{
                       "SELECT COUNT(DISTINCT [[" + table + ".id]]) FROM " + from_sql,
                       "SELECT DISTINCT `id` FROM " + from_sql + " ORDER BY [[" + table +
                           "]].[[_rowid_]] ASC, [[id]] DESC LIMIT 2",
                   }));
  }
}

TEST_F(ProviderTest, ItemsComeFromTheLoader) {
  // A loader that keeps typed rows of its own and gives JSON of its choice.
  std::vector<std::string> ids;
  Provider provider = NewProvider();
  provider.PerPage(3).AddSort({"id", "ASC"});
  // The loader receives the query with sort and limit already applied, so it reads just three ids.
  // Whatever it returns becomes items as it is, here the number 3 and not an array.
  auto result = provider.Exec([&ids](dbx::SelectQuery& query) -> kd::Result<boost::json::value> {
    if (auto read = query.Column(ids); !read) return Fail(read.error());
    return boost::json::value(static_cast<int64_t>(ids.size()));
  });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(ids, IdRange(1, 3));
  EXPECT_EQ(result->items, boost::json::value(3));

  auto failed = provider.Exec(
      [](dbx::SelectQuery&) -> kd::Result<boost::json::value> { return Fail("loader broke"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "loader broke");

  // No loader: the rows as JSON objects.
  auto plain = NewProvider().PerPage(1).AddSort({"id", "ASC"}).Exec(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(types::WriteJSON(plain->items), R"([{"id":"l01"}])");
}

TEST_F(ProviderTest, RowsAsJSONKeepsValueKinds) {
  auto items = NewProvider()
                   .Query(db_->Select({"id", "level", "message", "data"}).From({"logs"}))
                   .PerPage(1)
                   .Sort({{"id", "DESC"}})
                   .Exec(RowsAsJSON);
  ASSERT_TRUE(items) << items.error().Message();
  // Row 25 shows three kinds at once: 25 % 3 is the number 1, the fifth-row rule gives null, and
  // the JSON column stays a string with escaped quotes instead of becoming a nested object.
  EXPECT_EQ(types::WriteJSON(items->items),
            R"([{"id":"l25","level":1,"message":null,"data":"{\"n\":25}"}])");
}

// Errors uses this with no sort or filter set, so the failure it sees comes from UpdateQuery;
// Resolve fails with a different text.
class FailingResolver final : public FieldResolver {
 public:
  kd::Result<ResolverResult> Resolve(std::string_view name) override {
    return Failf("no {}", name);
  }
  kd::Result<> UpdateQuery(dbx::SelectQuery&) override { return Fail("update failed"); }
};

TEST_F(ProviderTest, Errors) {
  FailingResolver failing;
  Provider no_query(resolver_);
  auto r = no_query.Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEmptyQuery()));
  EXPECT_EQ(r.error().Message(), "search query is not set");

  r = NewProvider().AddFilter({std::string(kMaxFilterLength + 1, 'a')}).Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFilterLengthLimit()));
  EXPECT_EQ(r.error().Message(), "max filter length limit reached");

  std::vector<SortField> nine(9, SortField{"id", "ASC"});
  r = NewProvider().Sort(nine).Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSortExprLimit()));
  EXPECT_EQ(r.error().Message(), "max sort expressions limit reached");
  // Dropping the last element leaves eight, which the default limit still accepts. Repeated fields
  // count separately, since all of these are id.
  EXPECT_TRUE(NewProvider().Sort({nine.begin(), nine.end() - 1}).Exec(RowsAsJSON));
  EXPECT_TRUE(NewProvider().MaxSortExprLimit(9).Sort(nine).Exec(RowsAsJSON));
  EXPECT_FALSE(
      NewProvider().MaxSortExprLimit(1).Sort({nine.begin(), nine.begin() + 2}).Exec(RowsAsJSON));

  // This pattern admits any name, so a refusal below comes from the length check and not from the
  // resolver.
  SimpleFieldResolver any({"^.*$"});
  Provider long_sort(any);
  long_sort.Query(db_->Select({"id"}).From({"logs"}));
  // A name of exactly the limit is already refused. The next call uses Sort, which replaces the
  // list, so this long field does not linger and fail again.
  r = long_sort.AddSort({std::string(kMaxSortFieldLength, 'a'), "ASC"}).Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSortFieldLengthLimit()));
  EXPECT_EQ(r.error().Message(), "max sort field length limit reached");
  // One byte shorter passes the length check (and fails as an unknown column in SQLite).
  r = long_sort.Sort({{std::string(kMaxSortFieldLength - 1, 'a'), "ASC"}}).Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrSortFieldLengthLimit()));

  r = NewProvider().AddSort({"nope", "ASC"}).Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid sort field \"nope\"");

  Provider failing_update(failing);
  failing_update.Query(db_->Select({"id"}).From({"logs"}));
  r = failing_update.Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update failed");

  // The count query's failure is reported too.
  r = NewProvider().CountCol("nope").Exec(RowsAsJSON);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nope"), std::string::npos) << r.error().Message();
  // With the total skipped the bad count column is never queried, so the same setup succeeds.
  EXPECT_TRUE(NewProvider().CountCol("nope").SkipTotal(true).Exec(RowsAsJSON));
}

TEST(ProviderParseTest, URLQuery) {
  SimpleFieldResolver resolver({"id"});
  struct Case {
    std::string query;
    std::string error;  // empty: parses
    // These defaults are what a provider holds when a parameter is absent or empty.
    int64_t page = 1;
    int64_t per_page = kDefaultPerPage;
    bool skip_total = false;
    std::vector<SortField> sort = {};
    std::vector<std::string> filter = {};
  };
  // The first of repeated values wins, and one leading plus is allowed, so %2B3 reads as 3 but
  // %2B-1 is refused. Parse keeps perPage=-1 as given; the range is applied later, in Exec. In the
  // filter case a bare + decodes to a space and %26 to an ampersand.
  const Case cases[] = {
      {"", ""},
      {"page=2&perPage=5", "", 2, 5},
      {"page=%2B3&perPage=-1", "", 3, -1},
      {"page=2&page=7", "", 2},
      {"page=&perPage=&skipTotal=&sort=&filter=", ""},
      {"page=abc", "page: invalid integer \"abc\""},
      {"perPage=1.5", "perPage: invalid integer \"1.5\""},
      {"page=%2B-1", "page: invalid integer \"+-1\""},
      {"page=99999999999999999999", "page: integer \"99999999999999999999\" out of range"},
      {"skipTotal=1", "", 1, kDefaultPerPage, true},
      {"skipTotal=T", "", 1, kDefaultPerPage, true},
      {"skipTotal=True", "", 1, kDefaultPerPage, true},
      {"skipTotal=false", "", 1, kDefaultPerPage, false},
      {"skipTotal=F", "", 1, kDefaultPerPage, false},
      {"skipTotal=yes", "skipTotal: invalid boolean \"yes\""},
      {"skipTotal=tRUE", "skipTotal: invalid boolean \"tRUE\""},
      {"sort=-created,%2Btitle,@random",
       "",
       1,
       kDefaultPerPage,
       false,
       {{"created", "DESC"}, {"title", "ASC"}, {"@random", "ASC"}}},
      {"filter=a%3D1+%26%26+b%3D'x'&filter=ignored",
       "",
       1,
       kDefaultPerPage,
       false,
       {},
       {"a=1 && b='x'"}},
  };
  for (const Case& c : cases) {
    Provider provider(resolver);
    auto parsed = provider.Parse(std::string_view(c.query));
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.query;
      EXPECT_EQ(parsed.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.query << ": " << parsed.error().Message();
    EXPECT_EQ(provider.page(), c.page) << c.query;
    EXPECT_EQ(provider.per_page(), c.per_page) << c.query;
    EXPECT_EQ(provider.skip_total(), c.skip_total) << c.query;
    EXPECT_EQ(provider.sort(), c.sort) << c.query;
    std::vector<std::string> filters;
    for (const FilterData& f : provider.filter()) filters.push_back(f.text);
    EXPECT_EQ(filters, c.filter) << c.query;
  }

  // Decoded values are taken as they are.
  Provider provider(resolver);
  // The first value wins here too, so perPage is 7.
  ASSERT_TRUE(provider.Parse(http::FormValues{{"sort", {"id"}}, {"perPage", {"7", "8"}}}));
  EXPECT_EQ(provider.per_page(), 7);
  EXPECT_EQ(provider.sort(), (std::vector<SortField>{{"id", "ASC"}}));
}

}  // namespace
}  // namespace kd::search
