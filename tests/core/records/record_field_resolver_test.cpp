/*
 * Checks what a filter path such as "author.name" becomes in SQL: the identifier, the bound
 * parameters and the joins it needs. No filter query is run; the tests compare strings and
 * aliases. The fixture first saves a set of related collections, then a test builds a resolver for
 * one of them, passes it paths and reads both the result and Joins(). A resolver keeps the joins
 * of its earlier Resolve calls, so the table tests build a new one for each row. Paths under
 * @request take their values from a RequestInfo that the test fills in memory.
 */
#include "core/records/record_field_resolver.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "migrations/migrations.h"
#include "support/db_fixture.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// Collections with relations both ways: posts -> users (single), posts -> tags (multiple),
// posts -> posts (parent), comments -> posts (single, no unique index: a multiple back-relation),
// profiles -> users (single with a unique index: a single back-relation).
class RecordFieldResolverTest : public test::MigratedAppFixture {
 protected:
  // The order matters: a relation field is declared with the id of its target, so "tags" is saved
  // before "posts", and "posts" before "comments". "users" is not created here; its id is looked
  // up right after the base SetUp.
  void SetUp() override {
    MigratedAppFixture::SetUp();
    const std::string users = Id("users");
    Save("tags", R"([{"name":"name","type":"text"}])");
    Save("posts",
         fmt::format(R"([{{"name":"title","type":"text"}},{{"name":"views","type":"number"}},
        {{"name":"author","type":"relation","collectionId":"{}","maxSelect":1}},
        {{"name":"tags","type":"relation","collectionId":"{}","maxSelect":5}},
        {{"name":"data","type":"json"}},{{"name":"secret","type":"text","hidden":true}}])",
                     users, Id("tags")));
    // The relation from posts to itself needs the id of "posts", so it is added in a second save,
    // once the collection can be looked up. AddMarshaledJSON gets a single object here and an
    // array in Save(); it takes both forms.
    auto posts = *app_->FindCollectionByNameOrId("posts");
    ASSERT_TRUE(posts->Fields.AddMarshaledJSON(fmt::format(
        R"({{"name":"parent","type":"relation","collectionId":"{}","maxSelect":1}})", posts->Id)));
    ASSERT_TRUE(app_->Save(posts));
    Save("comments", fmt::format(R"([{{"name":"message","type":"text"}},
        {{"name":"post","type":"relation","collectionId":"{}","maxSelect":1}}])",
                                 Id("posts")));
    Save("profiles",
         fmt::format(R"([{{"name":"bio","type":"text"}},
        {{"name":"user","type":"relation","collectionId":"{}","maxSelect":1}}])",
                     users),
         {"CREATE UNIQUE INDEX idx_profiles_user ON profiles (user)"});
  }

  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. An unknown name marks the test as failed and yields "".
  std::string Id(const std::string& name) {
    auto c = app_->FindCachedCollectionByNameOrId(name);
    EXPECT_TRUE(c) << name;
    return c ? (*c)->Id : "";
  }

  // Returns void so that ASSERT can be used. A failed ASSERT leaves only this helper, not its
  // caller, so SetUp goes on to its next step.
  void Save(const std::string& name, const std::string& fields,
            std::vector<std::string> indexes = {}) {
    auto c = NewBaseCollection(name);
    auto added = c->Fields.AddMarshaledJSON(fields);
    ASSERT_TRUE(added) << added.error().Message();
    c->Indexes = std::move(indexes);
    auto saved = app_->Save(c);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // The collection must exist, because the lookup result is dereferenced unchecked. Leaving out
  // the info stands for a query without a request, for which "@request.auth.id" resolves to NULL.
  RecordFieldResolver Resolver(const std::string& collection,
                               std::shared_ptr<const RequestInfo> info = nullptr,
                               bool allow_hidden = false) {
    return RecordFieldResolver(*app_, *app_->FindCachedCollectionByNameOrId(collection),
                               std::move(info), allow_hidden);
  }

  // The body text must be a JSON object. The query gives "views" and "title" the same text "12" on
  // purpose: the type of the posts field with that name decides whether it is bound as a number or
  // stays text.
  std::shared_ptr<RequestInfo> Info(std::string body = "{}", RecordPtr auth = nullptr) {
    auto info = std::make_shared<RequestInfo>();
    info->Method = "POST";
    info->Context = "default";
    info->Body = json::parse(body).as_object();
    info->Query = {{"views", "12"}, {"title", "12"}};
    info->Headers = {{"x_token", "abc"}};
    info->Auth = std::move(auth);
    return info;
  }
};

TEST_F(RecordFieldResolverTest, FieldPaths) {
  struct Case {
    std::string name;
    std::string identifier;  // or the error text
    // The aliases in the order the joins were added, compared exactly, so an extra, missing or
    // reordered join fails the case.
    std::vector<std::string> join_aliases;
    // Whether the path can reach several values for one record, which shows as a non-null
    // MultiMatch. "author:each" also joins a "_je" alias but stays false, as its maxSelect is 1.
    bool multi = false;
    bool error = false;
  };
  // An alias grows by one name per hop: "parent.author.email" joins "posts_parent", then
  // "posts_parent_author". "author.id" needs no join because the relation column already holds
  // that id. "tags.name" needs two: "posts_tags_je" for the ids in the list, then "posts_tags" for
  // the records. A chain of seven "parent" hops is refused.
  const std::vector<Case> cases = {
      {"title", "[[posts.title]]", {}},
      {"title:lower", "LOWER([[posts.title]])", {}},
      {"author.id", "[[posts.author]]", {}},
      {"author.name", "[[posts_author.name]]", {"posts_author"}},
      {"parent.author.email",
       "[[posts_parent_author.email]]",
       {"posts_parent", "posts_parent_author"}},
      {"tags.name", "[[posts_tags.name]]", {"posts_tags_je", "posts_tags"}, true},
      {"tags:length",
       "json_array_length(CASE WHEN json_valid([[posts.tags]]) THEN [[posts.tags]] ELSE (CASE WHEN "
       "[[posts.tags]] = '' OR [[posts.tags]] IS NULL THEN json_array() ELSE "
       "json_array([[posts.tags]]) END) END)",
       {}},
      {"tags:each", "[[posts_tags_je.value]]", {"posts_tags_je"}, true},
      {"author:each", "[[posts_author_je.value]]", {"posts_author_je"}},
      {"comments_via_post.message",
       "[[posts_comments_via_post.message]]",
       {"posts_comments_via_post"},
       true},
      {"author.profiles_via_user.bio",
       "[[posts_author_profiles_via_user.bio]]",
       {"posts_author", "posts_author_profiles_via_user"}},
      {"data.a.0.b", "JSON_EXTRACT", {}},
      {"secret", "non-filterable field \"secret\"", {}, false, true},
      {"missing", "unknown field \"missing\"", {}, false, true},
      {"title:bogus", "unknown modifier in \"title:bogus\"", {}, false, true},
      {"title.x", "field \"title\" is not a valid relation", {}, false, true},
      {"nothing_via_x.y",
       "failed to load back relation field \"nothing_via_x\" collection",
       {},
       false,
       true},
      {"tags_via_name.x", "invalid back relation field \"name\"", {}, false, true},
      {"comments_via_message.x", "invalid back relation field \"message\"", {}, false, true},
      {"unknown.x", "failed to resolve field \"unknown\"", {}, false, true},
      {"comments_via_nothing.x", "missing back relation field \"nothing\"", {}, false, true},
      {"profiles_via_user.bio",
       "invalid collection reference of a back relation field \"user\"",
       {},
       false,
       true},
      {"parent.parent.parent.parent.parent.parent.parent.title",
       "max nested relations reached for field \"parent\"",
       {},
       false,
       true},
      {"bad name", "failed to resolve field \"bad name\"", {}, false, true},
      {"@collection.tags.name", "[[__collection_tags.name]]", {"__collection_tags"}, true},
      {"@collection.tags:t2.name",
       "[[__collection_alias_t2.name]]",
       {"__collection_alias_t2"},
       true},
      {"@collection.tags", "failed to resolve field \"@collection.tags\"", {}, false, true},
      {"@collection.nope.name",
       "failed to load collection \"nope\" from field path "
       "\"@collection.nope.name\"",
       {},
       false,
       true},
      {"@request.auth.id", "NULL", {}},  // no request information: internal query
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a resolver shared between rows, the aliases of one case would show up in the next.
    auto resolver = Resolver("posts");
    auto r = resolver.Resolve(c.name);
    // An error case ends here, before the result is dereferenced, and its "identifier" is compared
    // with the whole message.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.identifier);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // "JSON_EXTRACT" in the table is a marker, not the full expected text: only the use of that
    // function and the NoCoalesce flag are checked.
    if (c.identifier == "JSON_EXTRACT") {
      EXPECT_TRUE(r->Identifier.find("JSON_EXTRACT") != std::string::npos) << r->Identifier;
      EXPECT_TRUE(r->NoCoalesce);
    } else {
      EXPECT_EQ(r->Identifier, c.identifier);
    }
    EXPECT_EQ(r->MultiMatch != nullptr, c.multi);
    std::vector<std::string> aliases;
    for (const auto& j : resolver.Joins()) aliases.push_back(j.alias);
    EXPECT_EQ(aliases, c.join_aliases);
  }
}

TEST_F(RecordFieldResolverTest, HiddenFieldsWhenAllowed) {
  // The same path fails in FieldPaths as non-filterable; with hidden fields allowed it is an
  // ordinary column.
  auto resolver = Resolver("posts", nullptr, /*allow_hidden=*/true);
  auto r = resolver.Resolve("secret");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Identifier, "[[posts.secret]]");
}

TEST_F(RecordFieldResolverTest, JoinsAreSharedByAlias) {
  auto resolver = Resolver("posts");
  // Both author paths need the alias "posts_author", which must be joined once, while "title" is a
  // column of posts itself and adds nothing. A second join under the same alias would make its
  // columns ambiguous in SQL.
  ASSERT_TRUE(resolver.Resolve("author.name"));
  ASSERT_TRUE(resolver.Resolve("author.email"));
  ASSERT_TRUE(resolver.Resolve("title"));
  EXPECT_EQ(resolver.Joins().size(), 1u);
}

TEST_F(RecordFieldResolverTest, EmailOfAnAuthCollectionNeedsVisibility) {
  // The e-mail resolves without an error in both cases. The difference is AfterBuild, which is set
  // only when hidden fields are not allowed.
  auto hidden = Resolver("users");
  auto r = hidden.Resolve("email");
  ASSERT_TRUE(r);
  EXPECT_TRUE(static_cast<bool>(r->AfterBuild));
  auto allowed = Resolver("users", nullptr, true);
  auto r2 = allowed.Resolve("email");
  ASSERT_TRUE(r2);
  EXPECT_FALSE(static_cast<bool>(r2->AfterBuild));
}

TEST_F(RecordFieldResolverTest, RequestIdentifiers) {
  auto users = *app_->FindCachedCollectionByNameOrId("users");
  // This user is never saved. Resolving reads the id and e-mail from the record in memory, and no
  // query runs that would need a row.
  RecordPtr user = NewRecord(users);
  user->Set("id", json::value("u1"));
  user->Set("email", json::value("u@example.com"));

  struct Case {
    std::string name;
    bool signed_in;
    std::string identifier;  // "param" when a placeholder with a parameter is expected
    // Must be set on each "param" row, since the check dereferences it without testing it first.
    std::optional<dbx::Value> value = std::nullopt;
    std::vector<std::string> join_aliases = {};
    bool error = false;
  };
  // For a signed-in user the id and e-mail are bound as parameters, but "name" goes through a join
  // on the users table. List positions count from zero: in [1,2], position 1 gives 2 and position
  // 9 gives NULL. ":isset" asks about the key alone, so "empty" is TRUE although its value is
  // null. The single text in "author" has length 1, and the three tags have length 3.
  const std::vector<Case> cases = {
      {"@request.auth.id", false, "NULL"},
      {"@request.auth.verified", false, "NULL"},
      {"@request.auth.name", false, "NULL"},
      {"@request.auth.id", true, "param", dbx::Value{std::string("u1")}},
      {"@request.auth.email", true, "param", dbx::Value{std::string("u@example.com")}},
      {"@request.auth.name", true, "[[__auth_users.name]]", std::nullopt, {"__auth_users"}},
      {"@request.body.title:isset", false, "TRUE"},
      {"@request.body.missing:isset", false, "FALSE"},
      {"@request.body.empty:isset", false, "TRUE"},
      {"@request.body.empty", false, "NULL"},
      {"@request.body.title", false, "param", dbx::Value{std::string("Hi")}},
      {"@request.body.nested.list.1", false, "param", dbx::Value{int64_t{2}}},
      {"@request.body.nested.list.9", false, "NULL"},
      {"@request.body.tags:length", false, "3"},
      {"@request.body.author:length", false, "1"},
      {"@request.body.title:length",
       false,
       "field \"title\" doesn't support multivalue operations",
       std::nullopt,
       {},
       true},
      {"@request.body.tags:each",
       false,
       "[[__dataEach_tags_je.value]]",
       std::nullopt,
       {"__dataEach_tags_je"}},
      {"@request.query.views", false, "param", dbx::Value{12.0}},               // a number field
      {"@request.query.title", false, "param", dbx::Value{std::string("12")}},  // text stays text
      {"@request.headers.x_token", false, "param", dbx::Value{std::string("abc")}},
      {"@request.method", false, "param", dbx::Value{std::string("POST")}},
      {"@request.context", false, "param", dbx::Value{std::string("default")}},
      {"@request.body.title:bogus",
       false,
       "unknown modifier in \"@request.body.title:bogus\"",
       std::nullopt,
       {},
       true},
  };
  // "missing" is left out and "empty" is an explicit null, so that the two can be told apart.
  const std::string body =
      R"({"title":"Hi","empty":null,"nested":{"list":[1,2]},"tags":["a","b","c"],"author":"x"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.signed_in ? " (signed in)" : " (guest)"));
    auto resolver = Resolver("posts", Info(body, c.signed_in ? user : nullptr));
    auto r = resolver.Resolve(c.name);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.identifier);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The parameter name is not fixed by the test. It is read from Params, and the identifier must
    // be exactly the placeholder "{:name}" built from it.
    if (c.identifier == "param") {
      ASSERT_EQ(r->Params.size(), 1u);
      EXPECT_EQ(r->Identifier, "{:" + r->Params.begin()->first + "}");
      EXPECT_EQ(r->Params.begin()->second, *c.value);
    } else {
      EXPECT_EQ(r->Identifier, c.identifier);
    }
    std::vector<std::string> aliases;
    for (const auto& j : resolver.Joins()) aliases.push_back(j.alias);
    EXPECT_EQ(aliases, c.join_aliases);
  }
}

}  // namespace
}  // namespace kd::core
