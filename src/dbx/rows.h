// Reading result rows: the current row of a running statement, and the targets rows are read into.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/params.h"
#include "tools/errors/error.h"

struct sqlite3_stmt;

namespace kd::dbx {

// "sql: no rows in result set"
const Error& ErrNoRows();

// The error of a scan target or variable that cannot receive a row.
Error VariableTypeError(std::string_view expected);

// The current row of a running statement. Valid only inside the row callback.
class RowView {
 public:
  RowView(sqlite3_stmt* stmt, const std::shared_ptr<const std::vector<std::string>>& columns)
      : stmt_(stmt), columns_(columns) {}

  int ColumnCount() const { return static_cast<int>(columns_->size()); }
  const std::vector<std::string>& Columns() const { return *columns_; }
  const std::shared_ptr<const std::vector<std::string>>& SharedColumns() const { return columns_; }
  std::optional<int> IndexOf(std::string_view name) const;

  // The storage class SQLite holds the column in.
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Type TypeOf(int i) const;
  int64_t Int64(int i) const;
  double Double(int i) const;

  Value Get(int i) const;
  bool IsNull(int i) const;
  // The column as text (numbers in their decimal form); nothing for NULL.
  std::optional<std::string> Text(int i) const;
  // A TEXT or BLOB column without a copy (valid until the next row); nothing for other kinds.
  std::optional<std::string_view> TextView(int i) const;

 private:
  sqlite3_stmt* stmt_;
  const std::shared_ptr<const std::vector<std::string>>& columns_;
};

// Column name -> text value, or nothing for NULL.
using NullStringMap = std::map<std::string, std::optional<std::string>>;

// One row kept after the statement ended.
struct RowValues {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Value> values;

  // The value of the named column, or null when there is no such column.
  const Value* Get(std::string_view column) const;
};

// A model that reads itself from a row.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Result<> ScanRow(const RowView& row) = 0;
  // Runs after the row has been read in.
  virtual Result<> PostScan() { return {}; }
};

// Conversion of a column value into a variable of a plain type.
Result<> ConvertValue(const Value& value, std::string& out);
Result<> ConvertValue(const Value& value, int64_t& out);
Result<> ConvertValue(const Value& value, int& out);
Result<> ConvertValue(const Value& value, double& out);
Result<> ConvertValue(const Value& value, bool& out);
Result<> ConvertValue(const Value& value, Value& out);
Result<> ConvertValue(const Value& value, std::optional<std::string>& out);
Result<> ConvertValue(const Value& value, Blob& out);

}  // namespace kd::dbx
