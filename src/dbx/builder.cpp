/*
 * Turns tables, columns, values and conditions into SQL text with named parameters. Most methods
 * only return a Query for the caller to run, while Exec and QueryStrings run theirs at once.
 * Inserts of plain values pass through InsertPlain, which reuses text cached per thread; inserts
 * holding expressions, and updates, build their text afresh and end in NewQueryFor. Both routes
 * mark the parameters of secret columns before handing the Query over. Operations that are refused
 * return a Query holding an error, and the last function compiles a statement without running it
 * to see whether it is single and read-only.
 */
#include "dbx/builder.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "dbx/model_query.h"
#include "dbx/select_query.h"
#include "dbx/sql_text.h"

namespace kd::dbx {

const Dialect& Builder::GetDialect() { return *QueryExecutor()->Settings()->dialect; }

Query Builder::NewQuery(std::string sql) { return Query(QueryExecutor(), std::move(sql)); }

Result<> Builder::Exec(std::string_view sql) {
  auto r = NewQuery(std::string(sql)).Execute();
  if (!r) return Fail(r.error());
  return {};
}

// NULL comes back as "", so the caller cannot tell it from a stored empty string. When a row
// fails, the rows gathered so far are dropped and only the error is returned.
Result<std::vector<std::vector<std::string>>> Builder::QueryStrings(std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto r = NewQuery(std::string(sql)).Rows([&rows](const RowView& row) -> Result<> {
    auto& out = rows.emplace_back();
    for (int i = 0; i < row.ColumnCount(); ++i) out.push_back(row.Text(i).value_or(""));
    return {};
  });
  if (!r) return Fail(r.error());
  return rows;
}

SelectQuery Builder::Select(std::vector<std::string> columns) {
  SelectQuery q(QueryExecutor());
  q.Select(std::move(columns));
  return q;
}

ModelQuery Builder::Model(MappedModel& model) { return ModelQuery(QueryExecutor(), model); }

// column_of_param maps a parameter name to the column it fills, for example "p0" to "password",
// because the secret check asks by table and column while the Query marks by parameter.
Query Builder::NewQueryFor(const std::string& table, std::string sql, Params params,
                           const std::map<std::string, std::string>& column_of_param) {
  Query q = NewQuery(std::move(sql));
  q.Bind(std::move(params));
  const auto settings = QueryExecutor()->Settings();
  const auto& secret = settings->secret_columns;
  // The check is optional: with none set, no parameter is marked.
  if (secret) {
    for (const auto& [param, column] : column_of_param) {
      if (secret(table, column)) q.MarkSecret(param);
    }
  }
  return q;
}

std::string Builder::QuoteColumnList(const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const auto& c : columns) quoted.push_back(QuoteColumnName(c));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

namespace {

// Whether every column name can name its own parameter ({:name} takes letters, digits and "_").
bool ColumnsNameParams(const std::map<std::string, Value>& columns) {
  return std::all_of(columns.begin(), columns.end(), [](const auto& column) {
    // The empty name is ruled out first, since all_of over no characters would accept it and give
    // the unusable parameter {:}.
    return !column.first.empty() &&
           std::all_of(column.first.begin(), column.first.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  });
}

// The text of an insert of plain values into these columns ("INSERT INTO `t` (`a`, `b`) VALUES
// ({:a}, {:b})", or {:p0}, {:p1}... when a column name cannot name a parameter), built once per
// thread: every create of one collection repeats it.
const std::string& InsertSQL(Builder& builder, const std::string& table,
                             const std::map<std::string, Value>& columns, bool named) {
  // Keyed by the dialect too: its quoting is part of the text.
  std::string key(1, builder.GetDialect().IsSQLite() ? 's' : 'o');
  key.append(1, named ? 'n' : 'p').append(table);
  // The zero byte keeps column lists apart that would otherwise run together: "ab" alone against
  // "a" and "b". For SQLite, named parameters, table t and columns a and b, the key is "snt",
  // zero, "a", zero, "b".
  for (const auto& [column, arg] : columns) key.append(1, '\0').append(column);
  static constexpr size_t kMaxEntries = 512;
  // One cache per thread needs no lock. The returned reference lasts only until a later call on
  // the same thread clears the cache, so callers must copy the text straight away, as InsertPlain
  // does.
  thread_local std::unordered_map<std::string, std::string> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string names, values;
  size_t i = 0;
  for (const auto& [column, arg] : columns) {
    if (i > 0) {
      names += ", ";
      values += ", ";
    }
    names += builder.QuoteColumnName(column);
    values.append("{:").append(named ? column : "p" + std::to_string(i)).append("}");
    ++i;
  }
  std::string sql = "INSERT INTO " + builder.QuoteTableName(table);
  sql.append(" (").append(names).append(") VALUES (").append(values).append(")");
  // A full cache is emptied whole, with no tracking of use. This must come before the emplace, or
  // the entry whose text is being returned would be wiped too.
  if (cache.size() >= kMaxEntries) cache.clear();
  return cache.emplace(std::move(key), std::move(sql)).first->second;
}

}  // namespace

// An expression has its own text, so a single one among the columns rules out the cached statement
// and sends the whole insert down the longer path below.
Query Builder::Insert(const std::string& table, std::map<std::string, Arg> columns) {
  if (columns.empty()) return NewQuery("INSERT INTO " + QuoteTableName(table) + " DEFAULT VALUES");
  const bool plain = std::all_of(columns.begin(), columns.end(), [](const auto& column) {
    return std::holds_alternative<Value>(column.second);
  });
  if (plain) {
    std::map<std::string, Value> values;
    for (auto& [column, arg] : columns) {
      // The source map is already sorted by column, so each entry belongs at the end and the hint
      // spares a search.
      values.emplace_hint(values.end(), column, std::get<Value>(std::move(arg)));
    }
    // Passing false keeps numbered parameters here even when the column names could serve as
    // parameter names.
    return InsertPlain(table, std::move(values), false);
  }
  const Dialect& dialect = GetDialect();
  Params params;
  std::map<std::string, std::string> column_of_param;
  std::string names, values;
  for (auto& [column, arg] : columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += QuoteColumnName(column);
    // The name must be taken before BuildArg runs: BuildArg adds the value to params, after which
    // NextParamName would give the following name and the wrong parameter would be marked. The
    // type test also has to precede the move of arg.
    if (std::holds_alternative<Value>(arg)) column_of_param[NextParamName(params)] = column;
    values += BuildArg(std::move(arg), dialect, params);
  }
  std::string sql = "INSERT INTO " + QuoteTableName(table);
  // The fixed pieces appended next come to 13 characters, so this one reservation covers the whole
  // statement.
  sql.reserve(sql.size() + names.size() + values.size() + 14);
  sql.append(" (").append(names).append(") VALUES (").append(values).append(")");
  return NewQueryFor(table, std::move(sql), std::move(params), column_of_param);
}

Query Builder::InsertValues(const std::string& table, std::map<std::string, Value> values) {
  const bool named = ColumnsNameParams(values);
  return InsertPlain(table, std::move(values), named);
}

// named may be true only when ColumnsNameParams holds for these columns; InsertValues checks that
// before calling.
Query Builder::InsertPlain(const std::string& table, std::map<std::string, Value> values,
                           bool named) {
  if (values.empty()) return NewQuery("INSERT INTO " + QuoteTableName(table) + " DEFAULT VALUES");
  // The text is built first because it reads the column names from values, which both branches
  // below move from.
  Query q = NewQuery(InsertSQL(*this, table, values, named));
  const auto settings = QueryExecutor()->Settings();
  if (named) {
    // The values are the parameters as they are.
    if (settings->secret_columns) {
      // Marking has to finish before Bind, which takes the map away.
      for (const auto& [column, value] : values) {
        if (settings->secret_columns(table, column)) q.MarkSecret(column);
      }
    }
    q.Bind(std::move(values));
    return q;
  }
  Params params;
  for (auto& [column, value] : values) {
    // These names must match the p0, p1... that InsertSQL wrote. They do because both walk the
    // same sorted map and count from zero.
    std::string name = NextParamName(params);
    if (settings->secret_columns && settings->secret_columns(table, column)) q.MarkSecret(name);
    // With more than ten columns "p10" sorts before "p2", so the end is no longer the right place.
    // A wrong hint only costs a search; the entry still lands correctly.
    params.emplace_hint(params.end(), std::move(name), std::move(value));
  }
  q.Bind(std::move(params));
  return q;
}

Query Builder::Upsert(const std::string&, const std::map<std::string, Arg>&,
                      const std::vector<std::string>&) {
  return Query::WithError(QueryExecutor(), Error("Upsert is not supported"));
}

// Without a condition, that is when where builds to empty text, the statement has no WHERE and
// changes every row of the table.
Query Builder::Update(const std::string& table, std::map<std::string, Arg> columns,
                      const ExpressionPtr& where) {
  const Dialect& dialect = GetDialect();
  Params params;
  std::map<std::string, std::string> column_of_param;
  std::string sql = "UPDATE " + QuoteTableName(table) + " SET ";
  bool first = true;
  for (auto& [column, arg] : columns) {
    if (!first) sql += ", ";
    first = false;
    // As in Insert, the name is read before BuildArg adds the value and moves the numbering on.
    if (std::holds_alternative<Value>(arg)) column_of_param[NextParamName(params)] = column;
    sql.append(QuoteColumnName(column))
        .append("=")
        .append(BuildArg(std::move(arg), dialect, params));
  }
  // The condition shares params with the SET part, so its numbering carries on and cannot
  // overwrite a new value: after one plain column at p0, the first condition value becomes p1.
  std::string condition = BuildExpression(where, dialect, params);
  if (!condition.empty()) sql.append(" WHERE ").append(condition);
  return NewQueryFor(table, std::move(sql), std::move(params), column_of_param);
}

// A condition that builds to empty text deletes every row, just as Update would change every row.
Query Builder::Delete(const std::string& table, const ExpressionPtr& where) {
  Params params;
  std::string sql = "DELETE FROM " + QuoteTableName(table);
  std::string condition = BuildExpression(where, GetDialect(), params);
  if (!condition.empty()) sql += " WHERE " + condition;
  return NewQuery(std::move(sql)).Bind(params);
}

// Columns come out in name order, not in the caller's order, because the map is sorted: "id" and
// "age" give age first. Types and options are inserted as written, without quoting.
Query Builder::CreateTable(const std::string& table,
                           const std::map<std::string, std::string>& columns,
                           const std::vector<std::string>& options) {
  std::vector<std::string> items;
  for (const auto& [name, type] : columns) items.push_back(QuoteColumnName(name) + " " + type);
  std::string sql =
      fmt::format("CREATE TABLE {} ({})", QuoteTableName(table), fmt::join(items, ", "));
  for (const auto& option : options) sql += " " + option;
  return NewQuery(std::move(sql));
}

Query Builder::RenameTable(const std::string& old_name, const std::string& new_name) {
  return NewQuery(fmt::format("ALTER TABLE {} RENAME TO {}", QuoteTableName(old_name),
                              QuoteTableName(new_name)));
}

Query Builder::DropTable(const std::string& table) {
  return NewQuery("DROP TABLE " + QuoteTableName(table));
}

// SQLite has no TRUNCATE statement, so an unconditional DELETE empties the table and leaves its
// definition in place.
Query Builder::TruncateTable(const std::string& table) {
  return NewQuery("DELETE FROM " + QuoteTableName(table));
}

Query Builder::AddColumn(const std::string& table, const std::string& column,
                         const std::string& type) {
  return NewQuery(fmt::format("ALTER TABLE {} ADD {} {}", QuoteTableName(table),
                              QuoteColumnName(column), type));
}

Query Builder::DropColumn(const std::string& table, const std::string& column) {
  return NewQuery(
      fmt::format("ALTER TABLE {} DROP COLUMN {}", QuoteTableName(table), QuoteColumnName(column)));
}

Query Builder::RenameColumn(const std::string& table, const std::string& old_name,
                            const std::string& new_name) {
  return NewQuery(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", QuoteTableName(table),
                              QuoteColumnName(old_name), QuoteColumnName(new_name)));
}

// This method and the four after it ignore their arguments. The refusal travels inside the
// returned Query, since the signature has no Result to carry it.
Query Builder::AlterColumn(const std::string&, const std::string&, const std::string&) {
  return Query::WithError(QueryExecutor(), Error("SQLite does not support altering column"));
}

Query Builder::AddPrimaryKey(const std::string&, const std::string&,
                             const std::vector<std::string>&) {
  return Query::WithError(QueryExecutor(), Error("SQLite does not support adding primary key"));
}

Query Builder::DropPrimaryKey(const std::string&, const std::string&) {
  return Query::WithError(QueryExecutor(), Error("SQLite does not support dropping primary key"));
}

Query Builder::AddForeignKey(const std::string&, const std::string&,
                             const std::vector<std::string>&, const std::string&,
                             const std::vector<std::string>&, const std::vector<std::string>&) {
  return Query::WithError(QueryExecutor(), Error("SQLite does not support adding foreign keys"));
}

Query Builder::DropForeignKey(const std::string&, const std::string&) {
  return Query::WithError(QueryExecutor(), Error("SQLite does not support dropping foreign keys"));
}

// The index name is quoted as a column name, here, in CreateUniqueIndex and in DropIndex. The
// three must stay alike so that a created index can be dropped by the same name.
Query Builder::CreateIndex(const std::string& table, const std::string& name,
                           const std::vector<std::string>& columns) {
  return NewQuery(fmt::format("CREATE INDEX {} ON {} ({})", QuoteColumnName(name),
                              QuoteTableName(table), QuoteColumnList(columns)));
}

Query Builder::CreateUniqueIndex(const std::string& table, const std::string& name,
                                 const std::vector<std::string>& columns) {
  return NewQuery(fmt::format("CREATE UNIQUE INDEX {} ON {} ({})", QuoteColumnName(name),
                              QuoteTableName(table), QuoteColumnList(columns)));
}

// The table is ignored because SQLite finds an index by its name alone.
Query Builder::DropIndex(const std::string&, const std::string& name) {
  return NewQuery("DROP INDEX " + QuoteColumnName(name));
}

}  // namespace kd::dbx

namespace kd::dbx {

// The statement is compiled but never stepped, so nothing is executed and no parameter needs a
// value. Syntax errors and unknown tables still show up, as SQLite's own error.
Result<> CheckSingleReadOnlyStatement(Builder& db, std::string_view text) {
  // Checked as it would be sent: with its names quoted and its parameters as placeholders.
  std::string processed = ProcessSQL(text, db.GetDialect()).sql;
  std::string_view sql = processed;
  return db.QueryExecutor()->Run([sql](Connection& conn) -> Result<> {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    // A failed prepare leaves stmt null, so returning here leaks nothing.
    if (rc != SQLITE_OK) return Fail(ErrorFromSQLite(conn.handle(), rc));
    // Blank or comment-only text compiles successfully to a null statement; it counts as not
    // read-only and is refused below.
    bool read_only = stmt != nullptr && sqlite3_stmt_readonly(stmt) != 0;
    sqlite3_finalize(stmt);
    // tail points into the SQL text, not into the statement, so it stays valid after the finalize.
    std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    // Prepare stops after the first statement. "SELECT 1; " leaves only a space and passes, while
    // "SELECT 1; SELECT 2" leaves " SELECT 2" and fails. A comment after the semicolon counts as
    // further text too.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      return Fail("multiple statements are not supported");
    }
    if (!read_only) return Fail("only a read-only SELECT statement is allowed");
    return {};
  });
}

}  // namespace kd::dbx
