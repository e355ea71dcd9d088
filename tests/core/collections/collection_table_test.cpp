// Record tables follow their collection: columns by field id with data kept, renames, indexes,
// single/multiple conversion, all in one transaction; views from a checked SELECT.
#include <gtest/gtest.h>

#include "core/collections/collection.h"
#include "core/collections/record_table_sync.h"
#include "core/collections/view_query.h"
#include "core/fields/field_json.h"
#include "core/fields/field_select.h"
#include "support/db_fixture.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The id is set explicitly because the sync matches old and new columns by field id. A max_select
// of 1 gives a single value, a larger one a list.
FieldPtr Select(const std::string& id, const std::string& name, int64_t max_select) {
  auto f = std::make_shared<SelectField>();
  f->SetId(id);
  f->SetName(name);
  f->Values = {"abc", "def"};
  f->MaxSelect = max_select;
  return f;
}

FieldPtr Json(const std::string& id, const std::string& name) {
  auto f = std::make_shared<JSONField>();
  f->SetId(id);
  f->SetName(name);
  return f;
}

// These tests call the table sync directly with a new and an old collection, so no collection is
// saved and the collections table is not needed.
class RecordTableTest : public test::AppFixture {
 protected:
  // A failed query is recorded as a test failure and returns no rows, so the caller's comparison
  // still runs.
  Rows Query(const std::string& sql) {
    auto rows = app_->DB()->QueryStrings(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    return rows ? *rows : Rows{};
  }

  // "posts" with its system id field and these fields.
  static std::shared_ptr<Collection> PostsWith(const std::vector<FieldPtr>& fields) {
    auto c = NewBaseCollection("posts");
    c->Fields.Add(fields);
    return c;
  }
  // Each call builds a new object with the same field ids, so two calls can serve as the old and
  // the new version of one collection.
  static std::shared_ptr<Collection> Posts() {
    return PostsWith({Json("f1", "title"), Select("f2", "tag", 1), Json("f3", "body")});
  }
};

// A null old collection means create. Later calls pass the previous version, and the difference
// between the two decides what happens to the columns.
TEST_F(RecordTableTest, CreateThenChangeColumnsKeepingTheData) {
  auto v1 = Posts();
  // The statement names a table that does not exist. The index must still end up on posts, so the
  // table name is replaced by that of the collection.
  v1->Indexes = {"CREATE INDEX idx_title ON anything (title)"};
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v1, nullptr));
  EXPECT_EQ(*app_->TableColumns("posts"), (std::vector<std::string>{"body", "id", "tag", "title"}));
  EXPECT_EQ(app_->TableIndexes("posts")->count("idx_title"), 1u);
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "INSERT INTO posts (title, tag, body) VALUES ('\"t1\"', 'abc', '\"b1\"'), ('\"t2\"', 'def', "
      "'\"b2\"')"));

  // Rename "tag" to "label", drop "body", add "extra", and swap nothing else.
  auto v2 = PostsWith({Json("f1", "title"), Select("f2", "label", 1), Json("f4", "extra")});
  v2->Indexes = v1->Indexes;
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v2, v1.get()));
  // Rows that existed before "extra" was added read as empty in it, while "label" carries on the
  // values of "tag".
  EXPECT_EQ(Query("SELECT title, label, extra FROM posts ORDER BY title"),
            (Rows{{"\"t1\"", "abc", ""}, {"\"t2\"", "def", ""}}));

  // Swapping two names keeps each column's data with its field.
  auto v3 = PostsWith({Json("f1", "extra"), Select("f2", "label", 1), Json("f4", "title")});
  // Here f1 and f4 trade names. Renaming either one directly would hit a name still in use by the
  // other, so the order of the renames matters.
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v3, v2.get()));
  EXPECT_EQ(Query("SELECT extra, label FROM posts ORDER BY label"),
            (Rows{{"\"t1\"", "abc"}, {"\"t2\"", "def"}}));
  EXPECT_TRUE(app_->TableIndexes("posts")->empty());  // v3 has no indexes
}

// The new version has the same field ids but another name, so the table is renamed with its rows
// instead of being created again.
TEST_F(RecordTableTest, RenamingTheCollectionRenamesTheTable) {
  auto v1 = Posts();
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v1, nullptr));
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO posts (title) VALUES ('1')"));
  auto v2 = Posts();
  v2->Name = "articles";
  v2->Indexes = {"CREATE INDEX idx_t ON posts (title)"};
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v2, v1.get()));
  EXPECT_FALSE(app_->HasTable("posts"));
  EXPECT_EQ(Query("SELECT count(*) FROM articles"), Rows{{"1"}});
  EXPECT_EQ(app_->TableIndexes("articles")->count("idx_t"), 1u);  // rebuilt on the new table

  auto v3 = Posts();
  v3->Name = "Articles";  // a change of letter case only keeps the table
  v3->Indexes = v2->Indexes;
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v3, v2.get()));
  EXPECT_EQ(Query("SELECT count(*) FROM articles"), Rows{{"1"}});
}

// The new version adds a column and then fails on its indexes. The added column must be undone
// too.
TEST_F(RecordTableTest, AFailureHalfWayLeavesTheOldTableUntouched) {
  auto v1 = Posts();
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v1, nullptr));
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "INSERT INTO posts (title, tag) VALUES ('\"same\"', 'abc'), ('\"same\"', 'def')"));

  auto v2 = Posts();
  v2->Fields.Add(Json("f9", "added"));
  // The first index fails because both rows have the same title, the second because it cannot be
  // parsed. Both are reported, keyed by their position in the list, so the first failure does not
  // hide the second.
  v2->Indexes = {"CREATE UNIQUE INDEX idx_unique ON posts (title)", "not an index"};
  auto r = SyncRecordTableSchema(*app_, *v2, v1.get());
  ASSERT_FALSE(r);
  const auto* errors = r.error().As<validation::Errors>();
  ASSERT_NE(errors, nullptr) << r.error().Message();
  // Errors for a list are nested: the entry "indexes" holds another set of errors with one entry
  // per position.
  const auto& indexes =
      std::get<std::shared_ptr<const validation::Errors>>(errors->entries.at("indexes"));
  EXPECT_EQ(std::get<validation::FieldError>(indexes->entries.at("1")).message,
            "Invalid CREATE INDEX expression.");
  EXPECT_EQ(std::get<validation::FieldError>(indexes->entries.at("0")).code,
            "validation_invalid_index_expression");

  // The column "added" is missing again, which shows that the change was rolled back.
  EXPECT_EQ(*app_->TableColumns("posts"), (std::vector<std::string>{"body", "id", "tag", "title"}));
  EXPECT_EQ(Query("SELECT count(*) FROM posts"), Rows{{"2"}});
}

// Changing max_select changes how a value is stored, so existing values are converted in both
// directions.
TEST_F(RecordTableTest, SingleAndMultipleValuesAreConverted) {
  auto v1 = Posts();
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v1, nullptr));
  // The three rows cover a set value, an empty string and, in the next insert, a tag that is not
  // given at all.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "INSERT INTO posts (title, tag) VALUES ('1', 'abc'), ('2', '')"));
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO posts (title) VALUES ('3')"));
  // This view reads the column that is about to be converted, so it would get in the way of
  // replacing that column.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("CREATE VIEW tags_view AS SELECT tag FROM posts"));

  auto multiple = PostsWith({Json("f1", "title"), Select("f2", "tag", 3), Json("f3", "body")});
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *multiple, v1.get()));
  // "abc" becomes a list with one entry, while the empty and the missing value both become an
  // empty list.
  EXPECT_EQ(Query("SELECT tag FROM posts ORDER BY title"), (Rows{{"[\"abc\"]"}, {"[]"}, {"[]"}}));
  EXPECT_TRUE(app_->HasTable("tags_view"));  // views are re-created

  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "UPDATE posts SET tag = '[\"abc\",\"def\"]' WHERE title = '1'"));
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *v1, multiple.get()));
  // Going back to a single value keeps the last entry, so ["abc","def"] becomes "def" and an empty
  // list becomes an empty string.
  EXPECT_EQ(Query("SELECT tag FROM posts ORDER BY title"), (Rows{{"def"}, {""}, {""}}));
}

TEST_F(RecordTableTest, ViewsAreSingleReadOnlySelects) {
  ASSERT_TRUE(SyncRecordTableSchema(*app_, *Posts(), nullptr));
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO posts (title) VALUES ('1')"));

  // The third query closes a bracket early and comments out what follows, which would matter if
  // the text were placed inside a bracketed select. The last one is simply empty.
  const std::vector<std::string> refused = {
      "DELETE FROM posts",
      "SELECT 1; DROP TABLE posts",
      "SELECT * FROM posts); DROP TABLE posts; --",
      "",
  };
  for (const auto& q : refused) {
    auto r = SaveView(*app_, "bad", q);
    ASSERT_FALSE(r) << q;
    EXPECT_NE(r.error().As<validation::Errors>(), nullptr) << q << ": " << r.error().Message();
    EXPECT_FALSE(app_->HasTable("bad")) << q;
  }
  EXPECT_TRUE(app_->HasTable("posts"));

  // A closing semicolon alone does not count as a second statement.
  ASSERT_TRUE(SaveView(*app_, "titles", "SELECT title FROM posts;"));
  EXPECT_EQ(Query("SELECT title FROM titles"), Rows{{"1"}});

  // ROW_NUMBER gives an integer, but record ids are text, so the query is wrapped in an outer
  // select that casts the id and passes the other columns through.
  auto normalized =
      NormalizeViewQueryId(*app_, "SELECT (ROW_NUMBER() OVER()) as id, title FROM posts");
  ASSERT_TRUE(normalized) << normalized.error().Message();
  EXPECT_EQ(*normalized,
            "SELECT CAST([[id]] as TEXT) [[id]],[[title]] FROM (SELECT (ROW_NUMBER() OVER()) as "
            "id, title FROM posts)");
  ASSERT_TRUE(DeleteView(*app_, "titles"));
  EXPECT_FALSE(app_->HasTable("titles"));
}

// The query mixes DISTINCT, backticks, aliases with and without "as", a comment, a comma list and
// a join, so each must be split off without ending up in a name.
TEST(ViewQueryParserTest, Identifiers) {
  auto parsed = ParseQueryIdentifiers(
      "SELECT DISTINCT p.id, p.`title` as t, count(c.id) total -- note\n"
      "FROM posts p, tags LEFT JOIN comments c ON c.post = p.id "
      "WHERE p.x = 1 ORDER BY t;");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  std::vector<std::string> columns, tables;
  // Original and alias are joined for comparison. Without an alias the last part of the name is
  // used, so p.id gives "p.id|id" and tags gives "tags|tags".
  for (const auto& c : parsed->columns) columns.push_back(c.original + "|" + c.alias);
  for (const auto& t : parsed->tables) tables.push_back(t.original + "|" + t.alias);
  EXPECT_EQ(columns, (std::vector<std::string>{"p.id|id", "p.title|t", "count(c.id)|total"}));
  EXPECT_EQ(tables, (std::vector<std::string>{"posts|p", "tags|tags", "comments|c"}));

  // Of three words the middle one can only be "as", so the parser stops at b and names it.
  auto bad = ParseQueryIdentifiers("SELECT a b c FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid identifier part - expected \"as\", got b");
}

}  // namespace
}  // namespace kd::core
