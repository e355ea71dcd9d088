// What the builder writes: tables of builder call -> SQL as written.
#include <gtest/gtest.h>

#include "dbx/db.h"
#include "dbx/select_query.h"
#include "dbx/sql_text.h"
#include "support/test_support.h"

namespace kd::dbx {
namespace {

// Gives each test a database in its own directory. The directory member is declared before the
// handle, so the handle is destroyed first and the directory is removed afterwards.
class QueryBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = *DB::Open(tmp_.Join("q.db")); }
  test::TempDir tmp_;
  std::shared_ptr<DB> db_;
};

TEST(SQLTextTest, NamesAndParametersAreProcessed) {
  // A name used twice gives two question marks and two entries in placeholders. The list follows
  // the order of the marks, so values can be bound by position: x, x, y_1.
  auto p =
      ProcessSQL("SELECT [[t.col]], [[x]] FROM {{my.table}} WHERE a={:x} OR b={:x} AND c={:y_1}",
                 Dialect::SQLite());
  EXPECT_EQ(p.sql, "SELECT `t`.`col`, `x` FROM `my`.`table` WHERE a=? OR b=? AND c=?");
  EXPECT_EQ(p.placeholders, (std::vector<std::string>{"x", "x", "y_1"}));
  // Not names or parameters: left as written.
  EXPECT_EQ(ProcessSQL("SELECT '{:}' , {{}}, [[a;b]]", Dialect::SQLite()).sql,
            "SELECT '{:}' , {{}}, [[a;b]]");
}

// Names are split at dots and each piece is quoted. Text that is already quoted, is in double
// square brackets or holds parentheses passes unchanged, since quoting it again would turn an
// expression into a name.
TEST(SQLTextTest, Quoting) {
  const Dialect& d = Dialect::SQLite();
  EXPECT_EQ(Dialect::Quote("it's"), "'it''s'");
  EXPECT_EQ(d.QuoteTableName("posts"), "`posts`");
  EXPECT_EQ(d.QuoteTableName("main.posts"), "`main`.`posts`");
  EXPECT_EQ(d.QuoteTableName("`already`"), "`already`");
  EXPECT_EQ(d.QuoteTableName("(SELECT 1)"), "(SELECT 1)");
  EXPECT_EQ(d.QuoteColumnName("*"), "*");
  EXPECT_EQ(d.QuoteColumnName("p.*"), "`p`.*");
  EXPECT_EQ(d.QuoteColumnName("a.b.c"), "`a`.`b`.`c`");
  EXPECT_EQ(d.QuoteColumnName("count(*)"), "count(*)");
  EXPECT_EQ(d.QuoteColumnName("[[x]]"), "[[x]]");
  // The quote character belongs to the dialect: the same column gets double quotes here and
  // backticks for SQLite.
  const Dialect& standard = Dialect::ForDriver("postgres");
  EXPECT_EQ(standard.QuoteColumnName("t.c"), "\"t\".\"c\"");
  EXPECT_TRUE(Dialect::ForDriver("sqlite3").IsSQLite());
}

TEST(SQLTextTest, LogTextSubstitutesValuesAndMasksSecrets) {
  Params params{{"s", std::string("it's")},
                {"n", int64_t{7}},
                {"b", Blob{"\x01\xff"}},
                {"z", nullptr},
                {"password", std::string("hunter2")}};
  // The predicate is asked by parameter name, so the password is masked whatever its value. A name
  // without a value stays as written, which keeps the gap visible in the log, and binary data is
  // shown as hex.
  std::string text = LogSQL("a={:s} n={:n} b={:b} z={:z} p={:password} m={:missing}", params,
                            [](const std::string& name) { return name == "password"; });
  EXPECT_EQ(text, "a='it''s' n=7 b=0x01ff z=<nil> p='******' m={:missing}");
}

TEST(ExpressionTest, BuildsConditions) {
  struct Case {
    const char* name;
    ExpressionPtr e;
    std::string sql;
    size_t params;
  };
  // Wraps plain SQL text that carries no parameters, so the expected text shows only what the
  // surrounding expression adds.
  auto raw = [](const char* s) { return NewExp(s); };
  // Hash keys are written in sorted order, so the result does not depend on how the caller listed
  // them: b and a come out as a with p0 and b with p1. An empty condition builds an empty string,
  // and And leaves it out along with its parentheses. In with no values becomes 0=1 and matches no
  // row, while NotIn with no values builds nothing and so restricts nothing.
  const std::vector<Case> cases = {
      {"hash sorted", HashExp({{"b", int64_t{1}}, {"a", std::string("x")}}),
       "`a`={:p0} AND `b`={:p1}", 2},
      {"hash empty", HashExp({}), "", 0},
      {"hash null", HashExp({{"a", Value{nullptr}}}), "`a` IS NULL", 0},
      {"hash list", HashExp({{"a", std::vector<Arg>{Value{int64_t{1}}, Value{int64_t{2}}}}}),
       "`a` IN ({:p0}, {:p1})", 2},
      {"hash lone expression", HashExp({{"a", raw("x=1")}}), "x=1", 0},
      {"hash expression among others", HashExp({{"a", raw("x=1")}, {"b", int64_t{2}}}),
       "(x=1) AND `b`={:p0}", 1},
      {"in none", In("id", {}), "0=1", 0},
      {"not in none", NotIn("id", {}), "", 0},
      {"in one", In("id", {Value{std::string("a")}}), "`id`={:p0}", 1},
      {"not in one", NotIn("id", {Value{std::string("a")}}), "`id`<>{:p0}", 1},
      {"in many with null", In("t.id", {Value{int64_t{1}}, Value{nullptr}, raw("(SELECT 2)")}),
       "`t`.`id` IN ({:p0}, NULL, (SELECT 2))", 1},
      {"not", Not(raw("a")), "NOT (a)", 0},
      {"not empty", Not(HashExp({})), "", 0},
      {"and one", And({raw("a"), HashExp({})}), "a", 0},
      {"and two", And({raw("a"), raw("b")}), "(a) AND (b)", 0},
      {"or three", Or({raw("a"), raw("b"), raw("c")}), "(a) OR (b) OR (c)", 0},
      {"and none", And({}), "", 0},
      {"exists", Exists(raw("SELECT 1")), "EXISTS (SELECT 1)", 0},
      {"exists empty", Exists(HashExp({})), "0=1", 0},
      {"not exists empty", NotExists(HashExp({})), "", 0},
      {"enclose", Enclose(raw("a OR b")), "(a OR b)", 0},
      {"exp params", NewExp("x={:x}", {{"x", int64_t{1}}}), "x={:x}", 1},
  };
  for (const auto& c : cases) {
    // Generated names count up from p0 within one parameter set, so each case needs a new set to
    // get the expected names.
    Params params;
    EXPECT_EQ(c.e->Build(Dialect::SQLite(), params), c.sql) << c.name;
    // Counts only values that are really bound. The list with 1, NULL and a subquery has three
    // members but one parameter, because NULL and expressions are written straight into the text.
    EXPECT_EQ(params.size(), c.params) << c.name;
  }
}

TEST_F(QueryBuilderTest, Statements) {
  struct Case {
    const char* name;
    Query q;
    std::string sql;
  };
  // One condition is shared by the update and delete cases. Its parameter is numbered when the
  // statement is built: the update binds b first, so id gets p1, while the delete gives it p0.
  auto where = HashExp({{"id", std::string("x")}});
  std::vector<Case> cases;
  // Columns are sorted by name, so b and a come out as a, b and the value for a gets p0.
  cases.push_back({"insert",
                   db_->Insert("t", {{"b", Value{int64_t{1}}}, {"a", Value{std::string("x")}}}),
                   "INSERT INTO `t` (`a`, `b`) VALUES ({:p0}, {:p1})"});
  // An expression is written into the value list as it stands and uses up no number, so b still
  // gets p0.
  cases.push_back({"insert expression",
                   db_->Insert("t", {{"a", NewExp("NOW()")}, {"b", Value{int64_t{1}}}}),
                   "INSERT INTO `t` (`a`, `b`) VALUES (NOW(), {:p0})"});
  cases.push_back({"insert nothing", db_->Insert("t", {}), "INSERT INTO `t` DEFAULT VALUES"});
  // InsertValues names each parameter after its column, unlike Insert, which numbers them.
  cases.push_back(
      {"insert values",
       db_->InsertValues("t", {{"b", Value{int64_t{1}}}, {"a_1", Value{std::string("x")}}}),
       "INSERT INTO `t` (`a_1`, `b`) VALUES ({:a_1}, {:b})"});
  // A dash cannot appear in a parameter name. One such column switches the whole statement to
  // numbered parameters, so b becomes p1 as well and the two styles are not mixed.
  cases.push_back(
      {"insert values with a column no parameter can be named after",
       db_->InsertValues("t", {{"b", Value{int64_t{1}}}, {"a-1", Value{std::string("x")}}}),
       "INSERT INTO `t` (`a-1`, `b`) VALUES ({:p0}, {:p1})"});
  cases.push_back({"update",
                   db_->Update("t", {{"b", Value{int64_t{2}}}, {"a", NewExp("a+1")}}, where),
                   "UPDATE `t` SET `a`=a+1, `b`={:p0} WHERE `id`={:p1}"});
  // In an assignment NULL is bound like other values, while HashExp turns it into IS NULL. A null
  // condition leaves out WHERE, so the update covers the whole table.
  cases.push_back({"update all", db_->Update("t", {{"a", Value{nullptr}}}, nullptr),
                   "UPDATE `t` SET `a`={:p0}"});
  cases.push_back({"delete", db_->Delete("t", where), "DELETE FROM `t` WHERE `id`={:p0}"});
  // An empty hash acts like no condition at all: the delete then reaches every row, so callers
  // must not pass one by accident.
  cases.push_back({"delete all", db_->Delete("t", HashExp({})), "DELETE FROM `t`"});
  cases.push_back(
      {"create table",
       db_->CreateTable("t", {{"name", "TEXT"}, {"id", "TEXT PRIMARY KEY"}}, {"STRICT"}),
       "CREATE TABLE `t` (`id` TEXT PRIMARY KEY, `name` TEXT) STRICT"});
  cases.push_back({"drop table", db_->DropTable("t"), "DROP TABLE `t`"});
  // SQLite has no TRUNCATE statement, so a DELETE without a condition takes its place.
  cases.push_back({"truncate", db_->TruncateTable("t"), "DELETE FROM `t`"});
  cases.push_back({"rename table", db_->RenameTable("a", "b"), "ALTER TABLE `a` RENAME TO `b`"});
  cases.push_back({"add column", db_->AddColumn("t", "c", "TEXT"), "ALTER TABLE `t` ADD `c` TEXT"});
  cases.push_back({"drop column", db_->DropColumn("t", "c"), "ALTER TABLE `t` DROP COLUMN `c`"});
  cases.push_back({"rename column", db_->RenameColumn("t", "a", "b"),
                   "ALTER TABLE `t` RENAME COLUMN `a` TO `b`"});
  cases.push_back(
      {"index", db_->CreateIndex("t", "idx", {"a", "b"}), "CREATE INDEX `idx` ON `t` (`a`, `b`)"});
  cases.push_back({"unique index", db_->CreateUniqueIndex("t", "idx", {"a"}),
                   "CREATE UNIQUE INDEX `idx` ON `t` (`a`)"});
  // The table name is not written out, because SQLite finds an index by its own name within the
  // schema.
  cases.push_back({"drop index", db_->DropIndex("t", "idx"), "DROP INDEX `idx`"});
  for (const auto& c : cases) EXPECT_EQ(c.q.SQL(), c.sql) << c.name;
}

// These builder calls still return a Query, which carries the error until it is run. That keeps
// call chains intact, but the caller learns of the problem only from Execute.
TEST_F(QueryBuilderTest, UnsupportedStatementsFailWhenRun) {
  struct Case {
    Query q;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({db_->AlterColumn("t", "c", "INT"), "SQLite does not support altering column"});
  cases.push_back(
      {db_->AddPrimaryKey("pk", "t", {"a"}), "SQLite does not support adding primary key"});
  cases.push_back({db_->DropPrimaryKey("pk", "t"), "SQLite does not support dropping primary key"});
  cases.push_back({db_->AddForeignKey("fk", "t", {"a"}, "u", {"id"}),
                   "SQLite does not support adding foreign keys"});
  cases.push_back(
      {db_->DropForeignKey("fk", "t"), "SQLite does not support dropping foreign keys"});
  cases.push_back({db_->Upsert("t", {}), "Upsert is not supported"});
  // Both Execute calls act on the same Query: the first returns the stored error and clears it, so
  // the second succeeds.
  for (auto& c : cases) {
    auto r = c.q.Execute();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(c.q.Execute()) << "the pending error is reported once";
  }
}

TEST_F(QueryBuilderTest, Selects) {
  // Holds the builder calls as a function, because a SelectQuery has to come from the database
  // handle and each case needs a fresh one.
  struct Case {
    const char* name;
    std::function<void(SelectQuery&)> build;
    std::string sql;
  };
  // SQLite accepts OFFSET only after LIMIT. With a negative limit, meaning none, the builder
  // therefore writes the largest signed 64-bit number, so the offset can be used without cutting
  // off rows.
  const std::vector<Case> cases = {
      {"plain", [](SelectQuery& q) { q.From({"posts"}); }, "SELECT * FROM `posts`"},
      {"everything",
       [](SelectQuery& q) {
         // Aliases may follow AS in either case or just spaces, so "p.x  y" gives `p`.`x` AS `y`.
         // Each later AndWhere or OrWhere wraps the condition built so far, so call order decides
         // the grouping: first (a AND b), then that whole group OR c. A join with a null condition
         // gets no ON part.
         q.Select({"p.id", "title AS t", "count(*) as n", "p.x  y"})
             .Distinct(true)
             .SelectOption("SQL_CALC")
             .From({"posts p", "users AS u"})
             .LeftJoin("tags t", NewExp("t.post=p.id"))
             .InnerJoin("x", nullptr)
             .Where(HashExp({{"p.a", int64_t{1}}}))
             .AndWhere(NewExp("b=2"))
             .OrWhere(NewExp("c=3"))
             .GroupBy({"p.id"})
             .Having(NewExp("n>1"))
             .OrderBy({"p.created DESC", "title  asc", "id"})
             .Limit(10)
             .Offset(20);
       },
       "SELECT DISTINCT SQL_CALC `p`.`id`, `title` AS `t`, count(*) AS `n`, `p`.`x` AS `y` "
       "FROM `posts` `p`, `users` `u` LEFT JOIN `tags` `t` ON t.post=p.id INNER JOIN `x` "
       "WHERE ((`p`.`a`={:p0}) AND (b=2)) OR (c=3) GROUP BY `p`.`id` HAVING n>1 "
       "ORDER BY `p`.`created` DESC, `title` ASC, `id` LIMIT 10 OFFSET 20"},
      {"and where without where", [](SelectQuery& q) { q.From({"t"}).AndWhere(NewExp("a=1")); },
       "SELECT * FROM `t` WHERE a=1"},
      {"empty hash adds no where", [](SelectQuery& q) { q.From({"t"}).Where(HashExp({})); },
       "SELECT * FROM `t`"},
      {"offset without limit", [](SelectQuery& q) { q.From({"t"}).Limit(-1).Offset(10); },
       "SELECT * FROM `t` LIMIT 9223372036854775807 OFFSET 10"},
      {"fragments",
       [](SelectQuery& q) {
         // The fragments go in front of and behind the complete statement and are not quoted or
         // changed.
         q.From({"t"}).PreFragment("WITH x AS (SELECT 1)").PostFragment("FOR UPDATE");
       },
       "WITH x AS (SELECT 1) SELECT * FROM `t` FOR UPDATE"},
  };
  for (const auto& c : cases) {
    SelectQuery q = db_->Select();
    c.build(q);
    EXPECT_EQ(q.Build().SQL(), c.sql) << c.name;
  }
}

TEST_F(QueryBuilderTest, UnionsMergeParameters) {
  // The parameters of a joined query come along with its text. The names x and y differ here, so
  // both values survive the merge.
  auto q = db_->Select({"id"})
               .From({"a"})
               .Where(NewExp("x={:x}", {{"x", int64_t{1}}}))
               .Union(db_->NewQuery("SELECT id FROM b WHERE y={:y}").Bind({{"y", int64_t{2}}}))
               .UnionAll(db_->NewQuery("SELECT id FROM c"))
               .Build();
  EXPECT_EQ(q.SQL(),
            "(SELECT `id` FROM `a` WHERE x={:x}) UNION (SELECT id FROM b WHERE y={:y}) "
            "UNION ALL (SELECT id FROM c)");
  // One value comes from the first select and one from the second. The third query has none to
  // add.
  EXPECT_EQ(q.GetParams().size(), 2u);
}

}  // namespace
}  // namespace kd::dbx
