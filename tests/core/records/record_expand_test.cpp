// Relation expansion over the seeded blog: each case expands paths on the posts (or on another
// collection) and compares the expand trees, written as "p1{author:u1,tags:[t1,t2]}".
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/db.h"
#include "support/blog_fixture.h"

namespace kd::core {
namespace {

namespace json = boost::json;

class RecordExpandTest : public test::BlogFixture {
 protected:
  void SetUp() override {
    BlogFixture::SetUp();
    // A chain of nodes n1 -> n2 -> ... -> n8 through a self relation.
    Collection("nodes", R"([{"name":"title","type":"text"}])");
    auto nodes = *app_->FindCollectionByNameOrId("nodes");
    ASSERT_TRUE(nodes->Fields.AddMarshaledJSON(
        fmt::format(R"([{{"name":"parent","type":"relation","collectionId":"{}","maxSelect":1}}])",
                    nodes->Id)));
    ASSERT_TRUE(app_->Save(nodes));
    for (int i = 8; i >= 1; --i) {
      json::object node{{"id", fmt::format("n{}", i)}};
      if (i < 8) node["parent"] = Long(fmt::format("n{}", i + 1));
      Save("nodes", node);
    }
    // At most one cover per post: a back-relation through a unique column is single.
    Collection(
        "covers",
        fmt::format(R"([{{"name":"post","type":"relation","collectionId":"{}"}}])", Id("posts")),
        {"CREATE UNIQUE INDEX idx_cover_post ON covers (post)"});
    Save("covers", {{"id", "v1"}, {"post", "p1"}});
  }

  std::vector<RecordPtr> All(const std::string& collection) {
    auto q = *app_->RecordQuery(collection);
    q.OrderBy({collection + ".id"});
    return *ScanRecords(q, *app_->FindCachedCollectionByNameOrId(collection));
  }

  static std::string Describe(const RecordPtr& record) {
    std::string out = Short(record->Id);
    const ExpandMap expand = record->Expand();
    if (expand.empty()) return out;
    out += '{';
    bool first = true;
    for (const auto& [key, value] : expand) {
      if (!first) out += ',';
      first = false;
      out += key + ':';
      if (const auto* one = std::get_if<RecordPtr>(&value)) {
        out += Describe(*one);
      } else if (const auto* many = std::get_if<std::vector<RecordPtr>>(&value)) {
        out += '[';
        for (size_t i = 0; i < many->size(); ++i) out += (i ? "," : "") + Describe((*many)[i]);
        out += ']';
      }
    }
    return out + '}';
  }

  static std::string Describe(const std::vector<RecordPtr>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : " ") + Describe(r);
    return out;
  }

  static std::map<std::string, std::string> Messages(const std::map<std::string, Error>& errors) {
    std::map<std::string, std::string> out;
    for (const auto& [path, error] : errors) out[path] = error.Message();
    return out;
  }
};

TEST_F(RecordExpandTest, ExpandsPathsIntoTheRecords) {
  struct Case {
    std::string collection;
    std::vector<std::string> paths;
    std::string want;
    std::map<std::string, std::string> errors = {};
  };
  const std::vector<Case> cases = {
      {"posts", {"author"}, "p1{author:u1} p2{author:u2} p3 p4{author:u1}"},
      {"posts", {"tags"}, "p1{tags:[t1,t2]} p2{tags:[t1]} p3 p4{tags:[t2,t3]}"},
      {"posts",
       {"author", "tags"},
       "p1{author:u1,tags:[t1,t2]} p2{author:u2,tags:[t1]} p3 p4{author:u1,tags:[t2,t3]}"},
      // Back-relations: a list, or a single record through a unique index.
      {"posts",
       {"comments_via_post"},
       "p1{comments_via_post:[c1,c2]} p2{comments_via_post:[c3]} p3 p4"},
      {"posts", {"covers_via_post"}, "p1{covers_via_post:v1} p2 p3 p4"},
      {"posts", {"comments(post)"}, "p1{comments(post):[c1,c2]} p2{comments(post):[c3]} p3 p4"},
      {"users", {"posts_via_author"}, "u1{posts_via_author:[p1,p4]} u2{posts_via_author:[p2]}"},
      {"users",
       {"posts_via_tags"},
       "u1 u2",
       {{"posts_via_tags",
         "couldn't find back-relation "
         "field \"tags\" in collection "
         "\"posts\""}}},
      // Nested paths, through a back-relation too; a prefix of another path and blanks change
      // nothing.
      {"comments",
       {"post.author"},
       "c1{post:p1{author:u1}} c2{post:p1{author:u1}} c3{post:p2{author:u2}}"},
      {"comments",
       {"post", "post.author"},
       "c1{post:p1{author:u1}} c2{post:p1{author:u1}} c3{post:p2{author:u2}}"},
      {"comments",
       {" post . author ", ".post.author."},
       "c1{post:p1{author:u1}} c2{post:p1{author:u1}} c3{post:p2{author:u2}}"},
      {"users",
       {"posts_via_author.tags"},
       "u1{posts_via_author:[p1{tags:[t1,t2]},p4{tags:[t2,t3]}]} "
       "u2{posts_via_author:[p2{tags:[t1]}]}"},
      // Two paths through the same relation both end up in the tree.
      {"comments",
       {"post.author", "post.tags"},
       "c1{post:p1{author:u1,tags:[t1,t2]}} c2{post:p1{author:u1,tags:[t1,t2]}} "
       "c3{post:p2{author:u2,tags:[t1]}}"},
      // Seven segments: six are expanded.
      {"nodes",
       {"parent.parent.parent.parent.parent.parent.parent"},
       "n1{parent:n2{parent:n3{parent:n4{parent:n5{parent:n6{parent:n7}}}}}} "
       "n2{parent:n3{parent:n4{parent:n5{parent:n6{parent:n7{parent:n8}}}}}} "
       "n3{parent:n4{parent:n5{parent:n6{parent:n7{parent:n8}}}}} "
       "n4{parent:n5{parent:n6{parent:n7{parent:n8}}}} n5{parent:n6{parent:n7{parent:n8}}} "
       "n6{parent:n7{parent:n8}} n7{parent:n8} n8"},
      // Errors are per path; the other paths still expand.
      {"posts",
       {"missing", "author", "title", "nope_via_post", "tags.missing"},
       "p1{author:u1} p2{author:u2} p3 p4{author:u1}",
       {{"missing", R"(couldn't find relation field "missing" in collection "posts")"},
        {"title", R"(couldn't find relation field "title" in collection "posts")"},
        {"nope_via_post", R"(couldn't find back-related collection "nope")"},
        {"tags.missing", R"(couldn't find relation field "missing" in collection "tags")"}}},
      {"posts", {"", " ", ".."}, "p1 p2 p3 p4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + " " + fmt::format("{}", fmt::join(c.paths, "|")));
    auto records = All(c.collection);
    EXPECT_EQ(Messages(app_->ExpandRecords(records, c.paths)), c.errors);
    EXPECT_EQ(Describe(records), c.want);
  }
}

TEST_F(RecordExpandTest, EveryParentSharesTheFetchedRecord) {
  auto posts = All("posts");
  EXPECT_TRUE(app_->ExpandRecords(posts, {"author"}).empty());
  ASSERT_NE(posts[0]->ExpandedOne("author"), nullptr);
  EXPECT_EQ(posts[0]->ExpandedOne("author"), posts[3]->ExpandedOne("author"));

  // A single record expands the same way.
  auto comment = *app_->FindRecordById("comments", Long("c1"));
  EXPECT_TRUE(app_->ExpandRecord(comment, {"post.tags"}).empty());
  EXPECT_EQ(Describe(comment), "c1{post:p1{tags:[t1,t2]}}");
}

// Ids the fetch leaves out (refused by a rule, or deleted) are skipped; the others stay in order.
TEST_F(RecordExpandTest, RefusedAndMissingIdsAreSkipped) {
  ASSERT_TRUE(app_->NonconcurrentDB()
                  ->NewQuery(fmt::format("UPDATE posts SET tags = '[\"{}\",\"{}\",\"{}\"]' WHERE "
                                         "id = '{}'",
                                         Long("t9"), Long("t3"), Long("t1"), Long("p3")))
                  .Execute());
  std::vector<std::vector<std::string>> fetched;
  ExpandFetchFunc refuse_t2 =
      [&](const std::shared_ptr<const core::Collection>& c,
          const std::vector<std::string>& ids) -> Result<std::vector<RecordPtr>> {
    std::vector<std::string> shortened;
    for (const auto& id : ids) shortened.push_back(Short(id));
    fetched.push_back(shortened);
    return app_->FindRecordsByIds(
        c, ids, {[this](dbx::SelectQuery& q) -> Result<> {
          q.AndWhere(dbx::NewExp("tags.id != {:refused}", {{"refused", Long("t2")}}));
          return {};
        }});
  };
  auto posts = All("posts");
  EXPECT_TRUE(app_->ExpandRecords(posts, {"tags"}, refuse_t2).empty());
  EXPECT_EQ(Describe(posts), "p1{tags:[t1]} p2{tags:[t1]} p3{tags:[t3,t1]} p4{tags:[t3]}");
  // One fetch for every record, with each record's ids in order, duplicates kept.
  using Ids = std::vector<std::string>;
  EXPECT_EQ(fetched, (std::vector<Ids>{{"t1", "t2", "t1", "t9", "t3", "t1", "t2", "t3"}}));

  ExpandFetchFunc failing = [](const auto&, const auto&) -> Result<std::vector<RecordPtr>> {
    return Fail("no access");
  };
  posts = All("posts");
  EXPECT_EQ(Messages(app_->ExpandRecords(posts, {"tags", "author"}, failing)),
            (std::map<std::string, std::string>{{"author", "no access"}, {"tags", "no access"}}));
}

// Expanding 100 posts reads each path segment once for all of them; a back-relation runs one
// prepared statement per parent.
TEST_F(RecordExpandTest, OneFetchPerPathSegment) {
  for (int i = 0; i < 100; ++i) {
    Save("posts", {{"id", fmt::format("q{:03}", i)},
                   {"author", i % 2 ? "u1" : "u2"},
                   {"tags", json::array{"t1", "t3"}}});
  }
  auto posts = All("posts");
  ASSERT_EQ(posts.size(), 104u);

  std::mutex mu;
  std::map<std::string, int> runs;  // SQL text -> times run
  dbx::Observers counter;
  counter.QueryLogFunc = [&](const ContextPtr&, std::chrono::nanoseconds, std::string_view sql,
                             const Error*) {
    // The logged text carries the bound values: without them, one text is one statement.
    static const std::regex kLiteral("'[^']*'");
    std::lock_guard lock(mu);
    ++runs[std::regex_replace(std::string(sql), kLiteral, "?")];
  };
  auto db = std::dynamic_pointer_cast<dbx::DB>(app_->DB());
  ASSERT_NE(db, nullptr);
  db->SetObservers(counter);
  auto errors =
      app_->ExpandRecords(posts, {"author.posts_via_author", "tags", "comments_via_post"});
  db->SetObservers({});
  EXPECT_TRUE(errors.empty());

  int fetches = 0, back_relation_texts = 0, back_relation_runs = 0;
  for (const auto& [sql, count] : runs) {
    if (sql.find(".*") != std::string::npos) {
      ++fetches;
      EXPECT_EQ(count, 1) << sql;
    } else {
      ++back_relation_texts;
      back_relation_runs += count;
    }
  }
  // Fetches: users, posts (of the users), tags, comments.
  EXPECT_EQ(fetches, 4);
  // posts_via_author for the 2 users, comments_via_post for the 104 posts.
  EXPECT_EQ(back_relation_texts, 2);
  EXPECT_EQ(back_relation_runs, 2 + 104);
  EXPECT_EQ(posts[0]->ExpandedOne("author")->ExpandedAll("posts_via_author").size(), 52u);
}

}  // namespace
}  // namespace kd::core
