// Builder: the statements a handle or a transaction can make. Every value goes in as a bound
// parameter; names go through the dialect's quoting.
//
// Trust: table, column and index names given to these functions are written into the SQL (quoted,
// not bound: SQL has no placeholders for names). Callers pass names of their own or names they
// validated; values from outside always go in the column maps or Params.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbx/executor.h"
#include "dbx/expression.h"
#include "dbx/query.h"

namespace kd::dbx {

class SelectQuery;
class ModelQuery;
class MappedModel;

class Builder {
 public:
  virtual ~Builder() = default;

  // The executor that this builder's queries run on.
  virtual std::shared_ptr<Executor> QueryExecutor() = 0;

  const Dialect& GetDialect();

  Query NewQuery(std::string sql);

  // Runs one or more statements, discarding any rows.
  Result<> Exec(std::string_view sql);
  // Runs one statement and returns its rows with every column as text (NULL as "").
  Result<std::vector<std::vector<std::string>>> QueryStrings(std::string_view sql);
  SelectQuery Select(std::vector<std::string> columns = {});
  ModelQuery Model(MappedModel& model);

  std::string QuoteTableName(std::string_view name) { return GetDialect().QuoteTableName(name); }
  std::string QuoteColumnName(std::string_view name) { return GetDialect().QuoteColumnName(name); }
  std::string QuoteSimpleTableName(std::string_view name) {
    return GetDialect().QuoteSimpleTableName(name);
  }
  std::string QuoteSimpleColumnName(std::string_view name) {
    return GetDialect().QuoteSimpleColumnName(name);
  }
  static std::string Quote(std::string_view text) { return Dialect::Quote(text); }
  std::string GeneratePlaceholder(int) { return std::string(GetDialect().Placeholder()); }

  Query Insert(const std::string& table, std::map<std::string, Arg> columns);
  // The same for plain values, the common case: the statement text is built once per table and
  // column set, and the columns name their own parameters (when their names are plain words), so
  // the values are bound as they are.
  Query InsertValues(const std::string& table, std::map<std::string, Value> values);
  Query Upsert(const std::string& table, const std::map<std::string, Arg>& columns,
               const std::vector<std::string>& constraints = {});
  Query Update(const std::string& table, std::map<std::string, Arg> columns,
               const ExpressionPtr& where);
  Query Delete(const std::string& table, const ExpressionPtr& where);

  Query CreateTable(const std::string& table, const std::map<std::string, std::string>& columns,
                    const std::vector<std::string>& options = {});
  Query RenameTable(const std::string& old_name, const std::string& new_name);
  Query DropTable(const std::string& table);
  Query TruncateTable(const std::string& table);
  Query AddColumn(const std::string& table, const std::string& column, const std::string& type);
  Query DropColumn(const std::string& table, const std::string& column);
  Query RenameColumn(const std::string& table, const std::string& old_name,
                     const std::string& new_name);
  Query AlterColumn(const std::string& table, const std::string& column, const std::string& type);
  Query AddPrimaryKey(const std::string& name, const std::string& table,
                      const std::vector<std::string>& columns);
  Query DropPrimaryKey(const std::string& name, const std::string& table);
  Query AddForeignKey(const std::string& name, const std::string& table,
                      const std::vector<std::string>& columns, const std::string& ref_table,
                      const std::vector<std::string>& ref_columns,
                      const std::vector<std::string>& options = {});
  Query DropForeignKey(const std::string& name, const std::string& table);
  Query CreateIndex(const std::string& table, const std::string& name,
                    const std::vector<std::string>& columns);
  Query CreateUniqueIndex(const std::string& table, const std::string& name,
                          const std::vector<std::string>& columns);
  Query DropIndex(const std::string& table, const std::string& name);

 private:
  // An insert of plain values; named: the parameters are the column names, else p0, p1...
  Query InsertPlain(const std::string& table, std::map<std::string, Value> values, bool named);
  // A query whose parameters for secret columns of the table are masked in logs.
  Query NewQueryFor(const std::string& table, std::string sql, Params params,
                    const std::map<std::string, std::string>& column_of_param);
  std::string QuoteColumnList(const std::vector<std::string>& columns);
};

}  // namespace kd::dbx

namespace kd::dbx {

// A builder over any executor (for code that holds only the executor).
class ExecutorBuilder final : public Builder {
 public:
  explicit ExecutorBuilder(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  std::shared_ptr<Executor> QueryExecutor() override { return executor_; }

 private:
  std::shared_ptr<Executor> executor_;
};

}  // namespace kd::dbx

namespace kd::dbx {

// Succeeds only when sql is exactly one statement that reads and never writes (checked by
// preparing it, without running it).
Result<> CheckSingleReadOnlyStatement(Builder& db, std::string_view sql);

}  // namespace kd::dbx
