// Index definitions: reading a CREATE INDEX statement into its parts, writing one back, and the
// JSON extraction expression shared by the field resolvers.
//
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::core {

// Every member has an initializer, so that designated initializers may leave any of them out
// without a -Wmissing-field-initializers warning.
struct IndexColumn {
  std::string Name{};  // a column name or an expression such as "lower(title)"
  std::string Collate{};
  std::string Sort{};  // "ASC", "DESC" or empty

  bool operator==(const IndexColumn&) const = default;
};

struct Index {
  std::string SchemaName{};
  std::string IndexName{};
  std::string TableName{};
  std::vector<IndexColumn> Columns{};
  bool Unique = false;
  bool Optional = false;  // IF NOT EXISTS
  std::string Where{};

  bool operator==(const Index&) const = default;

  // Whether the index name, the table name and at least one column (a name that is not blank)
  // are set.
  bool IsValid() const;

  // The CREATE INDEX statement, or "" when the index is not valid. Names and plain columns are
  // quoted with backticks; expression columns and the WHERE condition are written as they are,
  // so they must come from a trusted definition.
  std::string Build() const;
};

// Reads a CREATE INDEX statement (any case, across lines). A statement that does not have the
// expected shape gives an empty Index.
Index ParseIndex(std::string_view createIndexSql);

// The first of the given statements that is a unique index on exactly the given column (compared
// ignoring ASCII case).
std::optional<Index> FindSingleColumnUniqueIndex(const std::vector<std::string>& indexes,
                                                 std::string_view column);

// A query builder expression that extracts path ("a.b", "[0].c") from column, treating a column
// that does not hold valid JSON as a JSON scalar. column is written as [[column]], so it must be
// a column name the caller trusts; single quotes in path are escaped.
std::string JSONExtract(std::string_view column, std::string_view path);

}  // namespace kd::core
