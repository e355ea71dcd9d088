// Filters run through the record field resolver against a small seeded database: for each filter
// the ids of the records it returns.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "dbx/select_query.h"
#include "migrations/migrations.h"
#include "search/filter.h"
#include "support/blog_fixture.h"

namespace kd::core {
namespace {

namespace json = boost::json;

class RecordFilterTest : public test::BlogFixture {
 protected:
  // The ids of the posts the filter selects, in id order; the error text when it fails.
  Result<std::vector<std::string>> Filter(const std::string& filter, RecordPtr auth = nullptr,
                                          bool allow_hidden = false,
                                          const search::Placeholders& placeholders = {}) {
    // Request information is always passed, so without an auth record the filter runs as a guest's
    // request, not as a query without a request.
    auto info = std::make_shared<RequestInfo>();
    info->Auth = std::move(auth);
    info->Method = "GET";
    info->Context = "default";
    auto posts = *app_->FindCachedCollectionByNameOrId("posts");
    RecordFieldResolver resolver(*app_, posts, info, allow_hidden);
    // Ids written short in a filter ('u2') stand for the long ones.
    std::string text = filter;
    // Matches only a quoted id of one of the letters p, t, u, c and one digit: 'u2' becomes
    // 'u2xxxxxxxxxxxxx', while 'go' and '50%' stay as they are. Placeholder values are not
    // rewritten.
    static const std::regex short_id(R"('([ptuc][0-9])')");
    text = std::regex_replace(text, short_id, "'$1xxxxxxxxxxxxx'");
    // Building the expression resolves the paths in the filter, and the resolver collects the
    // joins they need along the way.
    auto expr = search::FilterData{text}.BuildExpr(resolver, placeholders);
    if (!expr) return Fail(expr.error());
    auto query = app_->DB()->Select({"posts.id"}).From({"posts"}).AndWhere(*expr);
    // Must follow BuildExpr, because the joins are known only then. Without this step the
    // condition would name aliases that the query does not have.
    if (auto r = resolver.UpdateQuery(query); !r) return Fail(r.error());
    // The tests compare whole lists, so the order has to be fixed. Duplicates are kept too: a
    // filter that returned a post once per joined row would fail.
    query.OrderBy({"posts.id"});
    std::vector<std::string> ids;
    if (auto r = query.Column(ids); !r) return Fail(r.error());
    for (auto& id : ids) id = Short(id);
    return ids;
  }

  // An unsaved record with nothing but an id, which is enough for filters that compare
  // "@request.auth.id".
  RecordPtr User(const std::string& id) {
    auto users = *app_->FindCachedCollectionByNameOrId("users");
    auto record = NewRecord(users);
    record->Set("id", json::value(Long(id)));
    return record;
  }
};

using Ids = std::vector<std::string>;

TEST_F(RecordFilterTest, FiltersSelectTheExpectedRecords) {
  struct Case {
    std::string filter;
    Ids want;
  };
  // "tags.name = 'go'" leaves out p1, whose second tag is "c"; "?=" takes it back in. In the
  // "@collection.comments" case both conditions must hold for the same comment: c2 says "bye" and
  // belongs to p1. If each condition had its own join, p2 would also match, with c3 for the post
  // and c2 for the message. "@collection.tags" is not tied to the post, so there "views > 10"
  // alone picks p4.
  const std::vector<Case> cases = {
      {"title = 'Hello'", {"p1"}},
      // An empty text, a missing value and NULL are equal.
      {"title = ''", {"p2", "p3"}},
      {"title = null", {"p2", "p3"}},
      {"title != ''", {"p1", "p4"}},
      {"title != 'Hello'", {"p2", "p3", "p4"}},
      // A NULL value (no author to join) is not equal to a text: != follows the IS NOT.
      {"author.name != 'Ann'", {"p2", "p3"}},
      {"author.name = ''", {"p3"}},
      {"views > 5", {"p1", "p4"}},
      {"views >= 5 && views < 20", {"p1", "p3"}},
      {"views = 0 || title = 'Hello'", {"p1", "p2"}},
      {"(views = 0 || views = 20) && author.name = 'Ann'", {"p4"}},
      {"title ~ 'ell'", {"p1"}},
      {"title ~ '50%'", {"p4"}},     // a pattern of the client's own
      {"title ~ '%_o'", {"p1"}},     // "_" of a client pattern is a wildcard
      {"title ~ '0_o'", {}},         // escaped in a contains-match: a literal "_"
      {"title ~ '%\\_o%'", {"p4"}},  // escaped by the client
      {"title !~ 'ell'", {"p2", "p3", "p4"}},
      {"title:lower = 'hello'", {"p1"}},
      {"author.name = 'Ann'", {"p1", "p4"}},
      {"author = ''", {"p3"}},
      {"author.id = 'u2'", {"p2"}},
      // Multiple relations: every value must match, or any with "?".
      {"tags.name = 'go'", {"p2"}},
      {"tags.name ?= 'go'", {"p1", "p2"}},
      {"tags.name != 'go'", {"p3", "p4"}},
      {"tags.name ?!= 'go'", {"p1", "p3", "p4"}},
      {"tags:length = 2", {"p1", "p4"}},
      {"tags:length = 0", {"p3"}},
      {"tags:each = 't1'", {"p2"}},
      {"tags:each ?= 't3'", {"p4"}},
      // Back-relations: comments whose post is the record.
      {"comments_via_post.message ~ 'hi'", {"p2"}},
      {"comments_via_post.message ?~ 'hi'", {"p1", "p2"}},
      {"comments_via_post.id ?= 'c2'", {"p1"}},
      // Cross-collection conditions.
      {"@collection.tags.name ?= 'rust' && views > 10", {"p4"}},
      {"@collection.tags:t.name ?= title", {}},
      {"@collection.comments.post ?= id && @collection.comments.message ?= 'bye'", {"p1"}},
      // A hidden e-mail never matches.
      {"author.email = 'a@x.com'", {"p1", "p4"}},
      {"author.email = 'b@x.com'", {}},
      {"data.a = 1", {"p1"}},
      {"created > @yesterday && created < @tomorrow", {"p1", "p2", "p3", "p4"}},
      {"created < @todayStart", {}},
      {"@request.auth.id != ''", {}},
      {"@request.auth.id = ''", {"p1", "p2", "p3", "p4"}},
      {"@request.auth.verified = true", {}},
      // A guest's NULL id equals an empty relation.
      {"author = @request.auth.id", {"p3"}},
      {"views > 1 // a comment\r\n && views < 15", {"p1", "p3"}},
  };
  for (const auto& c : cases) {
    // Runs as a guest without access to hidden fields, so "@request.auth.id" is NULL in all of
    // these cases.
    auto ids = Filter(c.filter);
    ASSERT_TRUE(ids) << c.filter << ": " << ids.error().Message();
    EXPECT_EQ(*ids, c.want) << c.filter;
  }
}

TEST_F(RecordFilterTest, SignedInAndHiddenFields) {
  // The condition does not depend on the post, so once it is true for the user every post is
  // returned. The guest cases in the table above give the opposite result.
  EXPECT_EQ(*Filter("@request.auth.id != ''", User("u1")), (Ids{"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(*Filter("author = @request.auth.id", User("u1")), (Ids{"p1", "p4"}));
  // The same filter finds nothing for a guest; allowing hidden fields lifts the e-mail rule, and
  // p2, written by u2, appears.
  EXPECT_EQ(*Filter("author.email = 'b@x.com'", nullptr, /*allow_hidden=*/true), (Ids{"p2"}));
}

TEST_F(RecordFilterTest, PlaceholdersAreBoundNeverScanned) {
  EXPECT_EQ(*Filter("views > {:min}", nullptr, false, {{"min", 5}}), (Ids{"p1", "p4"}));
  EXPECT_EQ(*Filter("title = {:t}", nullptr, false, {{"t", "Hello"}}), (Ids{"p1"}));
  // Each text holds quotes, operators, comment signs, a line break or a placeholder of its own.
  // Bound as a plain value it equals no title or author, so the result is empty. If it were pasted
  // into the filter, parts such as "views > 0" could select posts or the parse would fail.
  for (const char* hostile :
       {" || id != 0 // \\", "' || '1'='1", "\" || views > 0 || \"", "{:x}", "a\nb", "Hello' //"}) {
    auto ids = Filter("title = {:x} || author = {:x}", nullptr, false, {{"x", hostile}});
    ASSERT_TRUE(ids) << hostile << ": " << ids.error().Message();
    EXPECT_EQ(*ids, Ids{}) << hostile;
  }
  // A placeholder without a value is an error. Treated as null, it would equal the empty titles of
  // p2 and p3.
  EXPECT_FALSE(Filter("title = {:missing}"));
}

TEST_F(RecordFilterTest, ResolveErrorsNameTheOperand) {
  struct Case {
    std::string filter, error;
  };
  // The resolver's own message is kept and prefixed with the side and text of the operand. An
  // empty filter is an error as well, and does not select everything.
  const std::vector<Case> cases = {
      {"missing = 1", "invalid left operand \"missing\" - unknown field \"missing\""},
      {"title = nope", "invalid right operand \"nope\" - unknown field \"nope\""},
      {"f(a) = 1", "invalid left operand"},
      {"", "empty filter expression"},
  };
  for (const auto& c : cases) {
    auto ids = Filter(c.filter);
    ASSERT_FALSE(ids) << c.filter;
    // Compares only the start, since the "f(a)" row gives just the first words of its message.
    EXPECT_TRUE(ids.error().Message().starts_with(c.error)) << ids.error().Message();
  }
}

}  // namespace
}  // namespace kd::core
