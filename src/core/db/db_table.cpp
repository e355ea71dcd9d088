// Table inspection and upkeep. Table names are bound as values where SQL allows it and otherwise
// written through the quoting functions.
#include "core/app/app.h"
#include "dbx/builder.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"

namespace kd::core {

// Views count as tables here, and LOWER on both sides makes the match ignore ASCII case, so
// "Users" finds "users". Finding no row is the answer false; other errors are passed on.
Result<bool> App::TableExistsOn(dbx::Builder& db, std::string_view name) const {
  int64_t exists = 0;
  auto r = db.Select({"(1)"})
               .From({"sqlite_schema"})
               .AndWhere(dbx::NewExp("[[type]] IN ('table', 'view')"))
               .AndWhere(dbx::NewExp("LOWER([[name]])=LOWER({:tableName})",
                                     {{"tableName", std::string(name)}}))
               .Limit(1)
               .Row(exists);
  if (!r) {
    if (r.error().Is(dbx::ErrNoRows())) return false;
    return Fail(r.error());
  }
  return exists == 1;
}

Result<bool> App::TableExists(std::string_view name) const { return TableExistsOn(*DB(), name); }
Result<bool> App::AuxTableExists(std::string_view name) const {
  return TableExistsOn(*AuxDB(), name);
}
// A failed query also gives false; use TableExists where an error must be told apart from a
// missing table.
bool App::HasTable(std::string_view name) const { return TableExists(name).value_or(false); }
bool App::AuxHasTable(std::string_view name) const { return AuxTableExists(name).value_or(false); }

// SQLite returns no rows for an unknown table, so the result is then an empty list and not an
// error, unlike in TableInfo.
Result<std::vector<std::string>> App::TableColumns(std::string_view table) const {
  std::vector<std::string> columns;
  auto r = DB()->NewQuery("SELECT name FROM PRAGMA_TABLE_INFO({:tableName})")
               .Bind({{"tableName", std::string(table)}})
               .Column(columns);
  if (!r) return Fail(r.error());
  return columns;
}

Result<std::vector<TableInfoRow>> App::TableInfo(std::string_view table) const {
  std::vector<TableInfoRow> rows;
  auto r = DB()->NewQuery("SELECT * FROM PRAGMA_TABLE_INFO({:tableName})")
               .Bind({{"tableName", std::string(table)}})
               .Rows([&rows](const dbx::RowView& row) -> Result<> {
                 TableInfoRow info;
                 for (int i = 0; i < row.ColumnCount(); ++i) {
                   const std::string& c = row.Columns()[static_cast<size_t>(i)];
                   dbx::Value v = row.Get(i);
                   if (c == "pk") (void)dbx::ConvertValue(v, info.PK);
                   if (c == "cid") (void)dbx::ConvertValue(v, info.Index);
                   if (c == "name") (void)dbx::ConvertValue(v, info.Name);
                   if (c == "type") (void)dbx::ConvertValue(v, info.Type);
                   if (c == "notnull") (void)dbx::ConvertValue(v, info.NotNull);
                   if (c == "dflt_value") (void)dbx::ConvertValue(v, info.DefaultValue);
                 }
                 rows.push_back(std::move(info));
                 return {};
               });
  if (!r) return Fail(r.error());
  // A missing table shows only as an empty result, which is turned into an error here.
  if (rows.empty()) {
    return Failf("empty table info probably due to invalid or missing table {}", table);
  }
  return rows;
}

// Maps index name to its CREATE INDEX statement. The indexes SQLite makes itself for PRIMARY KEY
// and UNIQUE constraints have no SQL text, so the null test leaves them out. The table name is
// compared exactly, case included, unlike in TableExistsOn.
Result<std::map<std::string, std::string>> App::TableIndexes(std::string_view table) const {
  std::map<std::string, std::string> indexes;
  auto r = DB()->Select({"name", "sql"})
               .From({"sqlite_master"})
               .AndWhere(dbx::NewExp("sql is not null"))
               .AndWhere(dbx::HashExp({{"type", dbx::Value{std::string("index")}},
                                       {"tbl_name", dbx::Value{std::string(table)}}}))
               .Rows([&indexes](const dbx::RowView& row) -> Result<> {
                 indexes[row.Text(0).value_or("")] = row.Text(1).value_or("");
                 return {};
               });
  if (!r) return Fail(r.error());
  return indexes;
}

// A missing table is no error. A view is: SQLite refuses DROP TABLE on it, although TableExists
// reports true for views.
Result<> App::DeleteTable(std::string_view table) const {
  return NonconcurrentDB()->Exec("DROP TABLE IF EXISTS " +
                                 NonconcurrentDB()->QuoteTableName(std::string(table)));
}

// SQLite refuses VACUUM inside an open transaction, so call this outside one.
Result<> App::Vacuum() const { return NonconcurrentDB()->Exec("VACUUM"); }
Result<> App::AuxVacuum() const { return AuxNonconcurrentDB()->Exec("VACUUM"); }

}  // namespace kd::core
