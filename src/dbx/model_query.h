// Mapped models (objects that describe their table row) and the insert, update and delete of one.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbx/executor.h"
#include "dbx/expression.h"
#include "dbx/params.h"
#include "dbx/query.h"
#include "dbx/rows.h"

namespace kd::dbx {

// A model that maps itself to a table row.
class MappedModel : public Scanner {
 public:
  virtual std::string TableName() const = 0;
  // Column name -> current value, for every mapped column.
  virtual std::vector<std::pair<std::string, Value>> DBColumns() const = 0;
  // The primary-key columns (usually one: "id").
  virtual std::vector<std::string> PrimaryKey() const = 0;
  // Receives the id the database gave a row inserted without its key.
  virtual void SetInsertId(int64_t) {}
};

// The column name of a field name: "_" between a character that is neither upper-case nor "_"
// and an upper-case letter, then all lower-case ("CollectionRef" -> "collection_ref").
std::string DefaultFieldMapper(std::string_view field);

class ModelQuery {
 public:
  ModelQuery(std::shared_ptr<Executor> executor, MappedModel& model)
      : executor_(std::move(executor)), model_(&model) {}

  ModelQuery& Exclude(std::vector<std::string> columns);
  ModelQuery& WithContext(ContextPtr context);

  // Inserts the model's columns (or only the given ones). An empty key is left to the database
  // and read back from the last insert id.
  Result<> Insert(const std::vector<std::string>& columns = {});
  // Updates the given (or all) non-key columns of the row with the model's key; the result tells
  // how many rows changed (none when no row has that key).
  Result<ExecResult> Update(const std::vector<std::string>& columns = {});
  Result<> Delete();

 private:
  std::vector<std::pair<std::string, Value>> Columns(const std::vector<std::string>& only) const;
  Result<ExpressionPtr> KeyCondition() const;

  std::shared_ptr<Executor> executor_;
  MappedModel* model_;
  std::vector<std::string> exclude_;
  ContextPtr context_;
};

}  // namespace kd::dbx
