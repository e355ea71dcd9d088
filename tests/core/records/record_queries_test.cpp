// The record finders and the access check, over the seeded blog.
#include "core/records/record_queries.h"

#include <gtest/gtest.h>

#include "core/app/events.h"
#include "core/records/record.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "support/blog_fixture.h"

namespace kd::core {
namespace {

using Ids = std::vector<std::string>;

// Expectations name records by two-character ids such as "p1". Long turns one into the stored id
// before a lookup, and Short turns a stored id back before a comparison.
class RecordQueriesTest : public test::BlogFixture {
 protected:
  // Keeps the order of the records, so a comparison with the result also checks how a query sorted
  // them.
  static Ids ShortIds(const std::vector<RecordPtr>& records) {
    Ids ids;
    for (const auto& r : records) ids.push_back(Short(r->Id));
    return ids;
  }

  // A failed lookup marks the test failed here, with the id in the message, and yields null.
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
  RecordPtr Find(const std::string& collection, const std::string& id) {
    auto record = app_->FindRecordById(collection, Long(id));
    EXPECT_TRUE(record) << id;
    return record ? *record : nullptr;
  }
};

TEST_F(RecordQueriesTest, FindersByIdAndData) {
  auto post = app_->FindRecordById("posts", Long("p1"));
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ((*post)->GetString("title"), "Hello");
  // The collection may be given by id, by name in any case, or as itself.
  auto posts = *app_->FindCachedCollectionByNameOrId("posts");
  EXPECT_TRUE(app_->FindRecordById(posts->Id, Long("p1")));
  EXPECT_TRUE(app_->FindRecordById("POSTS", Long("p1")));
  EXPECT_TRUE(app_->FindRecordById(posts, Long("p1")));

  // An unknown id and an unknown collection name end in the same error, so ErrNoRows alone does
  // not tell a caller which of the two was missing.
  EXPECT_TRUE(app_->FindRecordById("posts", "nope").error().Is(dbx::ErrNoRows()));
  EXPECT_TRUE(app_->FindRecordById("missing", Long("p1")).error().Is(dbx::ErrNoRows()));
  EXPECT_EQ(app_->FindRecordById(std::shared_ptr<const core::Collection>(), "x").error().Message(),
            "unknown collection identifier - must be collection model, id or name");

  // Filters narrow the query; an error of one aborts.
  RecordQueryFilter only_hello = [](dbx::SelectQuery& q) -> Result<> {
    // The condition is joined with AND to the one on the id. p1 has this title and is still found,
    // while p2 exists but drops out, which gives ErrNoRows below.
    q.AndWhere(dbx::HashExp({{"title", dbx::Value{std::string("Hello")}}}));
    return {};
  };
  RecordQueryFilter failing = [](dbx::SelectQuery&) -> Result<> { return Fail("refused"); };
  // A null entry in the filter list is skipped, not called.
  EXPECT_TRUE(app_->FindRecordById("posts", Long("p1"), {only_hello, nullptr}));
  EXPECT_TRUE(app_->FindRecordById("posts", Long("p2"), {only_hello}).error().Is(dbx::ErrNoRows()));
  EXPECT_EQ(app_->FindRecordById("posts", Long("p1"), {failing}).error().Message(), "refused");

  // An id without a record is left out and causes no error. The ids are sorted before the
  // comparison, since the test relies on no order from this finder.
  auto by_ids = app_->FindRecordsByIds("posts", {Long("p4"), "nope", Long("p1")});
  ASSERT_TRUE(by_ids);
  Ids found = ShortIds(*by_ids);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Ids{"p1", "p4"}));
  EXPECT_EQ(ShortIds(*app_->FindRecordsByIds("posts", {Long("p4"), Long("p1")}, {only_hello})),
            Ids{"p1"});
  // An empty id list is a success with no records.
  EXPECT_TRUE(app_->FindRecordsByIds("posts", {})->empty());

  auto by_data = app_->FindFirstRecordByData("posts", "views", dbx::Value{int64_t{20}});
  ASSERT_TRUE(by_data);
  EXPECT_EQ(Short((*by_data)->Id), "p4");
  // The key is a column name, never SQL.
  EXPECT_FALSE(app_->FindFirstRecordByData("posts", "views) OR (1=1", dbx::Value{int64_t{0}}));

  EXPECT_EQ(*app_->CountRecords("posts"), 4);
  // A null expression is skipped like a null filter. Of the four posts only p1 and p4 have more
  // than 5 views, hence 2.
  EXPECT_EQ(*app_->CountRecords("posts", {dbx::NewExp("views > 5"), nullptr}), 2);
  EXPECT_EQ(ShortIds(*app_->FindAllRecords("posts", {dbx::NewExp("views = 0")})), Ids{"p2"});
}

TEST_F(RecordQueriesTest, FindRecordsByFilter) {
  struct Case {
    std::string filter, sort;
    // A limit of 0 means no limit: the first case returns all four posts. With the order p4, p1,
    // p3, a limit of 2 and an offset of 1 skip p4 and return p1 and p3.
    int limit = 0, offset = 0;
    test::json::object params = {};
    Ids want;
  };
  const std::vector<Case> cases = {
      {"", "", 0, 0, {}, {"p1", "p2", "p3", "p4"}},
      {"views > 0", "-views", 0, 0, {}, {"p4", "p1", "p3"}},
      {"views > 0", "-views", 2, 0, {}, {"p4", "p1"}},
      {"views > 0", "-views", 2, 1, {}, {"p1", "p3"}},
      // Joins through relations return every record once.
      {"tags.name ?= 'go' || tags.name ?= 'c'", "id", 0, 0, {}, {"p1", "p2", "p4"}},
      {"author.name = 'Ann'", "-views", 0, 0, {}, {"p4", "p1"}},
      // Placeholders are bound, whatever they hold.
      {"title = {:title}", "", 0, 0, {{"title", "Hello"}}, {"p1"}},
      {"title = {:title}", "", 0, 0, {{"title", "x' OR 1=1 --"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.sort);
    FilterParams params;
    for (const auto& [k, v] : c.params) params[k] = v;
    // The cases without a sort get "id", because the ids are compared in order and need a fixed
    // one.
    auto sort = c.sort.empty() ? std::string("id") : c.sort;
    auto records = app_->FindRecordsByFilter("posts", c.filter, sort, c.limit, c.offset, params);
    ASSERT_TRUE(records) << records.error().Message();
    EXPECT_EQ(ShortIds(*records), c.want);
  }

  // Hidden fields may be filtered on: no request takes part.
  auto hidden = app_->FindFirstRecordByFilter("users", "tokenKey != ''");
  EXPECT_TRUE(hidden) << hidden.error().Message();

  // An unknown field in the filter is reported under a common prefix, and an unknown field in the
  // sort fails the call too, even when the filter is empty.
  auto bad = app_->FindRecordsByFilter("posts", "nope = 1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid filter expression: "))
      << bad.error().Message();
  EXPECT_FALSE(app_->FindRecordsByFilter("posts", "", "nope"));

  auto first = app_->FindFirstRecordByFilter("posts", "views = {:v}", {{"v", 5}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Short((*first)->Id), "p3");
  // The finder of a single record turns "no match" into ErrNoRows, whereas the list finder above
  // returns a successful empty list for a title that matches nothing.
  EXPECT_TRUE(app_->FindFirstRecordByFilter("posts", "views > 100").error().Is(dbx::ErrNoRows()));
}

TEST_F(RecordQueriesTest, FindAuthRecordByEmailFollowsTheIndexCollation) {
  EXPECT_TRUE(app_->FindAuthRecordByEmail("users", "a@x.com"));
  EXPECT_TRUE(app_->FindAuthRecordByEmail("users", "A@X.com").error().Is(dbx::ErrNoRows()));
  EXPECT_EQ(app_->FindAuthRecordByEmail("posts", "a@x.com").error().Message(),
            R"("posts" is not an auth collection)");
  EXPECT_EQ(app_->FindAuthRecordByEmail("nope", "a@x.com").error().Message(),
            "failed to fetch auth collection: sql: no rows in result set");

  // The collection is edited below, so it is fetched with the plain finder and not taken from the
  // cache.
  auto users = *app_->FindCollectionByNameOrId("users");
  for (auto& index : users->Indexes) {
    const size_t at = index.find("(`email`)");
    // 9 is the length of "(`email`)", brackets and backticks included, so exactly the column list
    // is replaced. Indexes on other columns stay as they are.
    if (at != std::string::npos) index.replace(at, 9, "(`email` COLLATE nocase)");
  }
  ASSERT_TRUE(app_->Save(users));
  auto found = app_->FindAuthRecordByEmail("users", "A@X.com");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(Short((*found)->Id), "u1");
}

TEST_F(RecordQueriesTest, CanAccessRecord) {
  auto superusers = *app_->FindCachedCollectionByNameOrId("_superusers");
  // This record is never saved, so the access it gets comes from the record in memory and not from
  // a stored row.
  RecordPtr superuser = NewRecord(superusers);
  RecordPtr ann = Find("users", "u1"), bob = Find("users", "u2");
  RecordPtr p1 = Find("posts", "p1"), p2 = Find("posts", "p2");

  struct Case {
    // No rule and an empty rule are opposites: without a value only a superuser passes, while ""
    // lets a guest in.
    std::optional<std::string> rule;
    RecordPtr auth;
    RecordPtr record;
    bool want;
  };
  // p1 belongs to u1 and p2 to u2, so the rule "@request.auth.id = author" admits ann to p1,
  // refuses bob there and admits him to p2. A superuser passes even a rule that matches no record.
  const std::vector<Case> cases = {
      {std::nullopt, superuser, p1, true},
      {"id = 'nothing'", superuser, p1, true},
      {std::nullopt, ann, p1, false},
      {std::nullopt, nullptr, p1, false},
      {"", nullptr, p1, true},
      {"@request.auth.id != ''", nullptr, p1, false},
      {"@request.auth.id = author", ann, p1, true},
      {"@request.auth.id = author", bob, p1, false},
      {"@request.auth.id = author", bob, p2, true},
      {"author.name = 'Ann'", nullptr, p1, true},
      {"author.name = 'Ann'", nullptr, p2, false},
      {"tags.name ?= 'c' && @request.method = 'GET'", nullptr, p1, true},
      {"tags.name ?= 'c'", nullptr, p2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.value_or("<none>") + " as " + (c.auth ? c.auth->Id : "guest"));
    auto info = std::make_shared<RequestInfo>();
    info->Auth = c.auth;
    info->Method = "GET";
    auto allowed = app_->CanAccessRecord(*c.record, info, c.rule);
    // Two levels are checked: the Result tells whether the rule could be evaluated, and the bool
    // inside it whether access is granted.
    ASSERT_TRUE(allowed) << allowed.error().Message();
    EXPECT_EQ(*allowed, c.want);
  }
  // Request info may be null. The first line dereferences the Result and reads the verdict; the
  // second tests the Result itself, because a rule with an unknown field is an error and not a
  // plain refusal.
  EXPECT_TRUE(*app_->CanAccessRecord(*p1, nullptr, ""));
  EXPECT_FALSE(app_->CanAccessRecord(*p1, nullptr, "nope = 1"));
}

}  // namespace
}  // namespace kd::core
