// Index definitions: statement -> parts, parts -> statement, and both checked against SQLite.
#include "core/db/db_index.h"

#include <gtest/gtest.h>

#include "dbx/db.h"
#include "support/test_support.h"

namespace kd::core {

// Failures show the index as a statement, or its raw parts when it cannot be built.
void PrintTo(const Index& index, std::ostream* os) {
  // An index that cannot be built gives an empty string from Build, so printing the statement
  // would leave the failure message blank; the raw parts are written instead. gtest finds this
  // function by argument-dependent lookup, so it has to stay in the namespace of Index and not
  // move into the unnamed one below.
  if (index.IsValid()) {
    *os << index.Build();
    return;
  }
  *os << "{schema=" << index.SchemaName << " name=" << index.IndexName
      << " table=" << index.TableName << " columns=" << index.Columns.size()
      << " where=" << index.Where << "}";
}

namespace {

// An empty collate or sort stands for a column without that clause. All three parameters are
// strings, so swapping collate and sort compiles and shows up just as a failed comparison.
IndexColumn Col(std::string name, std::string collate = "", std::string sort = "") {
  return {std::move(name), std::move(collate), std::move(sort)};
}

// Keywords match in any letter case, and the parser normalizes some parts but not others: "desc"
// comes back as "DESC", while the collation "nocase" keeps its spelling. A column whose quotes
// enclose nothing is dropped, so the list 'name', `email`, [age], `` gives three columns.
TEST(ParseIndexTest, Statements) {
  // Members left out of an initializer keep their defaults and are compared too, so a case that
  // does not mention Unique also checks that the parser did not set it.
  struct Case {
    const char* sql;
    Index want;
  };
  const Case cases[] = {
      {"CREATE INDEX idx_name ON users (name)",
       {.IndexName = "idx_name", .TableName = "users", .Columns = {Col("name")}}},
      {"create unique index if not exists idx on t(a)",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a")},
        .Unique = true,
        .Optional = true}},
      {"CREATE INDEX main.idx ON t (a)",
       {.SchemaName = "main", .IndexName = "idx", .TableName = "t", .Columns = {Col("a")}}},
      {"CREATE INDEX `main`.\"idx\" ON [users] ('name', `email`, [age], ``)",
       {.SchemaName = "main",
        .IndexName = "idx",
        .TableName = "users",
        .Columns = {Col("name"), Col("email"), Col("age")}}},
      // A dot or a space inside quotes is part of the name.
      {"CREATE INDEX \"my.idx\" ON \"my table\" (a)",
       {.IndexName = "my.idx", .TableName = "my table", .Columns = {Col("a")}}},
      {"CREATE INDEX idx ON t (a COLLATE nocase desc, b asc, c collate BINARY, d)",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a", "nocase", "DESC"), Col("b", "", "ASC"), Col("c", "BINARY"),
                    Col("d")}}},
      // Commas inside parentheses and quotes do not split the list; an expression keeps the
      // quotes that belong to it.
      {"CREATE INDEX idx ON t (coalesce(a, b), json_extract(data, '$.x,y') DESC, name || 'x')",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("coalesce(a, b)"), Col("json_extract(data, '$.x,y')", "", "DESC"),
                    Col("name || 'x'")}}},
      {"CREATE INDEX idx ON t (a) WHERE a > 1 ",
       {.IndexName = "idx", .TableName = "t", .Columns = {Col("a")}, .Where = "a > 1"}},
      // Parentheses of the condition stay out of the column list.
      {"CREATE INDEX idx ON t (a)WHERE (a > 1) AND (b IS NOT NULL);",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a")},
        .Where = "(a > 1) AND (b IS NOT NULL)"}},
      {"\n  CREATE\n UNIQUE INDEX\n idx\n ON t (\n  a,\n  lower(\nb)\n)\n WHERE\n  a != ''\n",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a"), Col("lower(\nb)")},
        .Unique = true,
        .Where = "a != ''"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The round trip compares parsed parts and not text, because Build writes its own layout:
    // "CREATE INDEX idx_name ON users (name)" comes back with backticks around each name.
    Index got = ParseIndex(c.sql);
    EXPECT_EQ(got, c.want);
    // What Build writes reads back as the same index.
    EXPECT_EQ(ParseIndex(got.Build()), got);
  }
}

// Parsing is all or nothing: a statement that goes wrong late still gives an Index equal to the
// default one, with no name or table left over from the part that was read. The cases include a
// missing index name, no space before ON, an unclosed list, text after the list, WHERE without a
// condition and a quote that swallows the closing parenthesis.
TEST(ParseIndexTest, OtherTextGivesAnEmptyIndex) {
  for (const char* sql :
       {"", "SELECT 1", "CREATE TABLE t (a)", "CREATE INDEX ON t (a)", "CREATE INDEX idxon t (a)",
        "CREATE INDEX idx ON t (a", "CREATE INDEX idx ON t (a) garbage",
        "CREATE INDEX idx ON t (a) WHERE", "CREATE INDEX idx ON t ('a)"}) {
    EXPECT_EQ(ParseIndex(sql), Index{}) << sql;
  }
}

// Build decides on the quoting column by column. A name such as a`b is put in backticks with the
// inner one doubled, while "lower(b)" and "c d" are taken as expressions and written unchanged. A
// collation that is not a plain word gets quoted, and a sort other than ASC or DESC, like "desc;
// --", is left out.
TEST(IndexBuildTest, Layout) {
  struct Case {
    const char* name;
    Index index;
    std::string want;
  };
  const Case cases[] = {
      {"single column on one line",
       {.IndexName = "idx", .TableName = "t", .Columns = {Col("a")}},
       "CREATE INDEX `idx` ON `t` (`a`)"},
      {"every option",
       {.SchemaName = "main",
        .IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a", "nocase", "desc")},
        .Unique = true,
        .Optional = true,
        .Where = "a > 1"},
       "CREATE UNIQUE INDEX IF NOT EXISTS `main`.`idx` ON `t` (`a` COLLATE nocase DESC) WHERE a > "
       "1"},
      {"several columns one per line, expressions as written",
       {.IndexName = "idx",
        .TableName = "t",
        .Columns = {Col("a"), Col("lower(b)", "", "ASC"), Col("c d", "BINARY")}},
       "CREATE INDEX `idx` ON `t` (\n  `a`,\n  lower(b) ASC,\n  c d COLLATE BINARY\n)"},
      {"blank columns are skipped and do not count",
       {.IndexName = "idx", .TableName = "t", .Columns = {Col("  "), Col("a"), Col("")}},
       "CREATE INDEX `idx` ON `t` (`a`)"},
      {"quoting cannot be ended by a name",
       {.IndexName = "i`dx", .TableName = "t", .Columns = {Col("a`b", "no case", "desc; --")}},
       "CREATE INDEX `i``dx` ON `t` (`a``b` COLLATE `no case`)"},
      {"no index name", {.TableName = "t", .Columns = {Col("a")}}, ""},
      {"no table", {.IndexName = "idx", .Columns = {Col("a")}}, ""},
      {"no columns", {.IndexName = "idx", .TableName = "t"}, ""},
      {"only blank columns", {.IndexName = "idx", .TableName = "t", .Columns = {Col(" ")}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.index.Build(), c.want) << c.name;
    // The expected text serves both checks: IsValid has to be false exactly where Build gives an
    // empty string.
    EXPECT_EQ(c.index.IsValid(), !c.want.empty()) << c.name;
  }
}

// Each direction is compared with a literal here, so a mistake that parser and builder share
// cannot cancel itself out as it could in a bare round trip.
TEST(IndexBuildTest, RoundTripOfAUniqueOptionalIndex) {
  Index index = ParseIndex(
      "create unique index if not exists idx_title ON posts (title collate nocase desc)");
  EXPECT_EQ(index, (Index{.IndexName = "idx_title",
                          .TableName = "posts",
                          .Columns = {Col("title", "nocase", "DESC")},
                          .Unique = true,
                          .Optional = true}));
  EXPECT_EQ(
      index.Build(),
      "CREATE UNIQUE INDEX IF NOT EXISTS `idx_title` ON `posts` (`title` COLLATE nocase DESC)");
  EXPECT_EQ(ParseIndex(index.Build()), index);
}

TEST(IndexBuildTest, BuiltStatementsRunOnSQLite) {
  test::TempDir tmp;
  auto db = *dbx::DB::Open(tmp.Join("i.db"));
  // The doubled backtick makes the real column name we`ird, which is the unescaped form given to
  // Col below.
  ASSERT_TRUE(db->Exec("CREATE TABLE `my table` (a TEXT, b TEXT, `we``ird` TEXT, data JSON)"));
  const Index indexes[] = {
      ParseIndex("CREATE UNIQUE INDEX IF NOT EXISTS main.idx1 ON [my table] (\n"
                 "  a COLLATE nocase DESC, lower(b), json_extract(data, '$.x') ASC\n"
                 ") WHERE (a IS NOT NULL) AND b != ''"),
      {.IndexName = "idx`2", .TableName = "my table", .Columns = {Col("we`ird")}},
  };
  for (const Index& index : indexes) {
    ASSERT_TRUE(index.IsValid());
    // SQLite resolves the names against the real table, so a name quoted wrongly fails here even
    // if the text looks plausible.
    auto r = db->Exec(index.Build());
    EXPECT_TRUE(r) << index.Build() << ": " << r.error().Message();
  }
}

// Index a is not unique, b covers two columns and the third text does not parse, so c is the first
// match and wins over d. Letter case and the sort order of the column play no part in the match.
TEST(FindSingleColumnUniqueIndexTest, FirstUniqueIndexOnJustThatColumn) {
  const std::vector<std::string> indexes = {
      "CREATE INDEX a ON t (email)",
      "CREATE UNIQUE INDEX b ON t (email, name)",
      "not an index",
      "CREATE UNIQUE INDEX c ON t (`Email` DESC)",
      "CREATE UNIQUE INDEX d ON t (email)",
  };
  for (const char* column : {"email", "EMAIL"}) {
    auto found = FindSingleColumnUniqueIndex(indexes, column);
    ASSERT_TRUE(found) << column;
    EXPECT_EQ(found->IndexName, "c");
  }
  // The column "name" occurs just as the second part of b, and "mail" is a mere substring of
  // "email"; neither may count as a match.
  EXPECT_FALSE(FindSingleColumnUniqueIndex(indexes, "name"));
  EXPECT_FALSE(FindSingleColumnUniqueIndex(indexes, "mail"));
  EXPECT_FALSE(FindSingleColumnUniqueIndex({}, "email"));
}

// Text that is not valid JSON is wrapped in an object under the key kd, and the path is then led
// through that key, so both branches can use JSON_EXTRACT. A dot goes in front of a key but not in
// front of a bracket: "a.b" becomes $.a.b and "[0]" becomes $[0].
TEST(JSONExtractTest, Text) {
  EXPECT_EQ(JSONExtract("data", "a.b"),
            "(CASE WHEN json_valid([[data]]) THEN JSON_EXTRACT([[data]], '$.a.b') "
            "ELSE JSON_EXTRACT(json_object('kd', [[data]]), '$.kd.a.b') END)");
  EXPECT_EQ(JSONExtract("t.data", "[0]"),
            "(CASE WHEN json_valid([[t.data]]) THEN JSON_EXTRACT([[t.data]], '$[0]') "
            "ELSE JSON_EXTRACT(json_object('kd', [[t.data]]), '$.kd[0]') END)");
}

TEST(JSONExtractTest, ValuesFromSQLite) {
  test::TempDir tmp;
  auto db = *dbx::DB::Open(tmp.Join("j.db"));
  // The doubled apostrophe is SQL escaping, so the stored key is it's. The rows hold an object, an
  // array and plain text, which sends the third one through the wrapping branch.
  ASSERT_TRUE(db->Exec(R"(CREATE TABLE items (id INTEGER PRIMARY KEY, data TEXT);
      INSERT INTO items (id, data) VALUES
        (1, '{"a":{"b":"nested"},"it''s":"quoted"}'), (2, '["first"]'), (3, 'plain'))"));
  struct Case {
    int id;
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {1, "a.b", "nested"},      {2, "[0]", "first"},
      {3, "a", "<null>"},                                         // not JSON: a scalar without keys
      {1, "\"it's\"", "quoted"}, {1, "a') OR 1=1 --", "<null>"},  // stays inside the path
  };
  for (const Case& c : cases) {
    std::string got;
    // IFNULL turns a path without a match into a visible marker, so it can be read into a string
    // and told apart from an empty value. For row 3, 'plain' becomes {"kd":"plain"}, and $.kd.a
    // finds nothing in a string.
    auto r = db->NewQuery("SELECT IFNULL(" + JSONExtract("data", c.path) +
                          ", '<null>') FROM items WHERE id=" + std::to_string(c.id))
                 .Row(got);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace kd::core
