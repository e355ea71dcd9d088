// Running queries on a real SQLite file: binding, scanning, transactions, time-outs, logs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "dbx/db.h"
#include "dbx/model_query.h"
#include "dbx/select_query.h"
#include "dbx/tx.h"
#include "support/test_support.h"

namespace kd::dbx {
namespace {

// Gives each test a new file in WAL mode with an empty items table, so ids start at 1 and the
// tests can name them directly.
class QueryExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *DB::Open(tmp_.Join("x.db") + "?_pragma=journal_mode(WAL)");
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, score REAL, "
                  "data BLOB, note TEXT)"));
  }
  test::TempDir tmp_;
  std::shared_ptr<DB> db_;
};

// A model mapped by hand. DBColumns supplies the values to write, ScanRow reads a row back, and
// SetInsertId takes the key the database assigned. An id of 0 counts as not yet assigned:
// inserting such an item ends with id 1, not with a row numbered 0.
struct Item : MappedModel {
  int64_t id = 0;
  std::string name;
  double score = 0;

  std::string TableName() const override { return "items"; }
  std::vector<std::pair<std::string, Value>> DBColumns() const override {
    return {{"id", id}, {"name", name}, {"score", score}};
  }
  std::vector<std::string> PrimaryKey() const override { return {"id"}; }
  void SetInsertId(int64_t new_id) override { id = new_id; }
  Result<> ScanRow(const RowView& row) override {
    // Columns are matched by name, so their order in the query does not matter. Those without a
    // field, such as data and note in SELECT *, are skipped.
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const std::string& c = row.Columns()[static_cast<size_t>(i)];
      if (c == "id") (void)ConvertValue(row.Get(i), id);
      if (c == "name") (void)ConvertValue(row.Get(i), name);
      if (c == "score") (void)ConvertValue(row.Get(i), score);
    }
    return {};
  }
};

TEST_F(QueryExecTest, BindsAndScansEveryKindOfValue) {
  ASSERT_TRUE(db_->Insert("items", {{"name", Value{std::string("a'b")}},
                                    {"score", Value{1.5}},
                                    {"data", Value{Blob{std::string("\0\1", 2)}}},
                                    {"note", Value{nullptr}}})
                  .Execute());
  RowValues row;
  ASSERT_TRUE(db_->Select().From({"items"}).One(row));
  EXPECT_EQ(std::get<std::string>(*row.Get("name")), "a'b");
  EXPECT_EQ(std::get<double>(*row.Get("score")), 1.5);
  // The length is given because the data starts with a zero byte. Built from a plain C string, the
  // expected value would be empty.
  EXPECT_EQ(std::get<Blob>(*row.Get("data")).bytes, std::string("\0\1", 2));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*row.Get("note")));

  NullStringMap map;
  // This map holds every value as text, so the integer id arrives as "1". NULL becomes an empty
  // optional and stays distinct from an empty string.
  ASSERT_TRUE(db_->NewQuery("SELECT id, name, note FROM items").One(map));
  EXPECT_EQ(map["id"], "1");
  EXPECT_EQ(map["name"], "a'b");
  EXPECT_FALSE(map["note"].has_value());

  std::string name;
  int64_t id = 0;
  // Row fills its arguments by position, so they must follow the order of the selected columns.
  ASSERT_TRUE(db_->NewQuery("SELECT name, id FROM items WHERE name={:n}")
                  .Bind({{"n", std::string("a'b")}})
                  .Row(name, id));
  EXPECT_EQ(name, "a'b");
  EXPECT_EQ(id, 1);

  std::vector<std::string> names;
  ASSERT_TRUE(db_->Select({"name"}).From({"items"}).Column(names));
  EXPECT_EQ(names, std::vector<std::string>{"a'b"});

  // Finding no row is an error with its own identity, so a caller can tell it from a failed query.
  auto none = db_->Select().From({"items"}).Where(HashExp({{"id", int64_t{99}}})).One(row);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
}

// An execution hook may run a statement again (lock retries): reads that collect rows keep only
// those of the last attempt.
TEST_F(QueryExecTest, RetriedReadsKeepOnlyTheLastAttemptsRows) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(db_->Insert("items", {{"name", Value{std::string(name)}}}).Execute());
  }
  // Stands in for a retry: it runs the operation a second time even though the first run
  // succeeded. A failed first run ends it at once.
  auto twice = [](Query&, const std::function<Result<>()>& op) -> Result<> {
    if (auto r = op(); !r) return r;
    return op();
  };

  std::vector<NullStringMap> maps;
  ASSERT_TRUE(db_->NewQuery("SELECT name FROM items").WithExecHook(twice).All(maps));
  // Two rows read twice would give four if the first attempt's rows were not thrown away.
  EXPECT_EQ(maps.size(), 2u);
  std::vector<Item> items;
  ASSERT_TRUE(db_->NewQuery("SELECT * FROM items").WithExecHook(twice).All(items));
  EXPECT_EQ(items.size(), 2u);

  std::vector<std::string> streamed;
  int attempts = 0;
  // Rows cannot undo what the caller's own callback has stored, so it takes a second callback that
  // runs before the rows of each attempt. Clearing there leaves a, b; without it the list would be
  // a, b, a, b.
  ASSERT_TRUE(db_->NewQuery("SELECT name FROM items ORDER BY id")
                  .WithExecHook(twice)
                  .Rows(
                      [&streamed](const RowView& row) -> Result<> {
                        streamed.push_back(*row.Text(0));
                        return {};
                      },
                      [&] {
                        ++attempts;
                        streamed.clear();
                      }));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(streamed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(QueryExecTest, MissingParameterFailsWithoutTouchingTheDatabase) {
  int statements = 0;
  Observers observers;
  // Counts statements that reach the database. It must stay at zero, because the missing name is
  // found before anything is run.
  observers.PerfFunc = [&](auto, auto, auto) { ++statements; };
  db_->SetObservers(observers);
  auto r = db_->NewQuery("DELETE FROM items WHERE id={:a}").Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Named parameter not found: a");
  EXPECT_EQ(statements, 0);
}

TEST_F(QueryExecTest, ModelInsertUpdateDeleteAndLoadByKey) {
  Item item;
  item.name = "first";
  ASSERT_TRUE(db_->Model(item).Insert());
  EXPECT_EQ(item.id, 1);  // from the last insert id

  item.name = "renamed";
  item.score = 3;
  // The score is 3 in memory but excluded here, so the stored row keeps the 0 from the insert
  // while the name changes.
  ASSERT_TRUE(db_->Model(item).Exclude({"score"}).Update());
  Item loaded;
  ASSERT_TRUE(db_->Select().Model(Value{int64_t{1}}, loaded));
  EXPECT_EQ(loaded.name, "renamed");
  EXPECT_EQ(loaded.score, 0);  // excluded from the update

  std::vector<Item> all;
  ASSERT_TRUE(db_->Select().From({"items"}).All(all));
  // Still one row, so Update changed the existing row and did not add another.
  EXPECT_EQ(all.size(), 1u);

  ASSERT_TRUE(db_->Model(item).Delete());
  EXPECT_FALSE(db_->Select().Model(Value{int64_t{1}}, loaded));
}

TEST_F(QueryExecTest, LogTextMasksSecretColumns) {
  std::vector<std::string> logged;
  Observers observers;
  observers.LogFunc = [&](std::string_view m) { logged.emplace_back(m); };
  db_->SetObservers(observers);
  // Insert writes its values as numbered parameters, here p0 for name and p1 for note. The mask
  // therefore has to follow the column a value belongs to, not the parameter's name.
  db_->SetSecretColumns([](std::string_view, std::string_view column) { return column == "note"; });
  ASSERT_TRUE(db_->Insert("items", {{"name", Value{std::string("visible")}},
                                    {"note", Value{std::string("hunter2")}}})
                  .Execute());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Execute SQL: INSERT INTO `items`"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("'visible'"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("hunter2"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("'******'"), std::string::npos) << logged[0];
}

TEST_F(QueryExecTest, TransactionalCommitsOrRollsBack) {
  // The callback's result decides the outcome: success commits, and an error rolls back and is
  // returned to the caller unchanged. The second call inserts successfully and then fails, so its
  // row must be gone.
  ASSERT_TRUE(db_->Transactional([](Tx& tx) -> Result<> {
    auto r = tx.Insert("items", {{"name", Value{std::string("kept")}}}).Execute();
    if (!r) return Fail(r.error());
    return {};
  }));
  auto failed = db_->Transactional([](Tx& tx) -> Result<> {
    (void)tx.Insert("items", {{"name", Value{std::string("dropped")}}}).Execute();
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stop");
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Select({"name"}).From({"items"}).Column(names));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});

  // The object outlives its transaction. After Commit it refuses further queries with a distinct
  // error and does not run them outside the transaction.
  auto tx = *db_->Begin();
  ASSERT_TRUE(tx->Commit());
  auto again = tx->NewQuery("SELECT 1").Execute();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTxDone()));
}

TEST_F(QueryExecTest, QueriesInsideARowLoopOfATransaction) {
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name) VALUES ('a'), ('b'), ('c')"));
  // The update and the inner select run while the outer select is still stepping in the same
  // transaction. If the inner select reused the outer one's running statement, it would disturb
  // the loop, and rows could be repeated or missed.
  ASSERT_TRUE(db_->Transactional([](Tx& tx) -> Result<> {
    return tx.NewQuery("SELECT id FROM items").Rows([&tx](const RowView& row) -> Result<> {
      auto r = tx.NewQuery("UPDATE items SET score = id * 2 WHERE id={:id}")
                   .Bind({{"id", row.Get(0)}})
                   .Execute();
      if (!r) return Fail(r.error());
      // The same statement again, while the outer one is still running.
      int64_t n = 0;
      return tx.NewQuery("SELECT id FROM items").Row(n);
    });
  }));
  std::vector<double> scores;
  ASSERT_TRUE(db_->Select({"score"}).From({"items"}).OrderBy({"id"}).Column(scores));
  // Each score is twice the id, so 2, 4, 6 shows that the loop reached all three rows.
  EXPECT_EQ(scores, (std::vector<double>{2, 4, 6}));
}

TEST_F(QueryExecTest, QueryPastItsDeadlineIsInterrupted) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  int64_t n = 0;
  // Counting to two billion takes far longer than 50 ms, so only an interruption can end this in
  // time. The maximum is known only at the very end, which is why n must still be 0.
  auto r =
      db_->NewQuery(
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 2000000000) "
             "SELECT max(x) FROM c")
          .WithContext(ctx)
          .Row(n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_EQ(n, 0);  // no partial result
  // The connection is usable again afterwards.
  ASSERT_TRUE(db_->NewQuery("SELECT 1").Row(n));
  EXPECT_EQ(n, 1);
}

TEST_F(QueryExecTest, CachedStatementsSeeSchemaChanges) {
  db_->SetMaxOpenConns(1);  // every read runs the one cached statement of one connection
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name, score, note) VALUES ('n', 1.5, 'a note')"));
  // Runs the same text each time, so the cached statement is used again, and pairs each value with
  // the column name at the same position.
  auto read = [this] {
    std::vector<RowValues> rows;
    EXPECT_TRUE(db_->NewQuery("SELECT items.* FROM items").All(rows));
    EXPECT_EQ(rows.size(), 1u);
    std::map<std::string, std::string> out;
    // Looking up the name creates its entry before the conversion, so a NULL column still appears,
    // with empty text, as data does below.
    for (size_t i = 0; i < rows[0].columns->size(); ++i) {
      (void)ConvertValue(rows[0].values[i], out[(*rows[0].columns)[i]]);
    }
    return out;
  };
  using Row = std::map<std::string, std::string>;
  EXPECT_EQ(read(),
            (Row{{"id", "1"}, {"name", "n"}, {"score", "1.5"}, {"data", ""}, {"note", "a note"}}));

  // Each change re-prepares the cached statement; the names must follow, or values would be
  // read under the wrong columns.
  ASSERT_TRUE(db_->Exec("ALTER TABLE items DROP COLUMN name"));
  // With the old names kept, 1.5 would now sit in the second place and be read as the name.
  EXPECT_EQ(read(), (Row{{"id", "1"}, {"score", "1.5"}, {"data", ""}, {"note", "a note"}}));
  ASSERT_TRUE(db_->Exec("ALTER TABLE items ADD COLUMN extra TEXT DEFAULT 'x'"));
  EXPECT_EQ(read(),
            (Row{{"id", "1"}, {"score", "1.5"}, {"data", ""}, {"note", "a note"}, {"extra", "x"}}));
  // A rename leaves the number of columns as it was, so comparing counts would not reveal this
  // change.
  ASSERT_TRUE(db_->Exec("ALTER TABLE items RENAME COLUMN note TO remark"));
  EXPECT_EQ(
      read(),
      (Row{{"id", "1"}, {"score", "1.5"}, {"data", ""}, {"remark", "a note"}, {"extra", "x"}}));
}

TEST_F(QueryExecTest, ScriptsRunEveryStatement) {
  // Each statement of the script uses only its own share of the bound values: a goes to the first
  // and b to the second. The final semicolon adds no further statement.
  ASSERT_TRUE(
      db_->NewQuery(
             "INSERT INTO items (name) VALUES ({:a}); INSERT INTO items (name) VALUES ({:b});")
          .Bind({{"a", std::string("one")}, {"b", std::string("two")}})
          .Execute());
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Select({"name"}).From({"items"}).OrderBy({"id"}).Column(names));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace kd::dbx
