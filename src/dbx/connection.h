// Connection: one SQLite connection with its cache of prepared statements. A connection is used by
// one thread at a time (the pool or the transaction that holds it guarantees that).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/errors/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kd::dbx {

// The error of a failed SQLite call, with its result code.
struct SQLiteError : ErrorPayload {
  int code = 0;  // the extended result code
};

// An error built from the connection's last failure.
Error ErrorFromSQLite(sqlite3* db, int rc);

class Connection;

// The result column names of a prepared statement. SQLite re-prepares a statement by itself after
// a schema change (a column added, dropped or renamed), so the names are read again whenever the
// statement's re-prepare count moved.
struct ColumnNames {
  std::shared_ptr<const std::vector<std::string>> names;
  int reprepares = -1;  // the re-prepare count the names were read at
};

// A prepared statement lent by a connection: a cached one is reset and goes back to the cache, an
// uncached one is finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();
  sqlite3_stmt* get() const { return stmt_; }
  // The SQL after this statement (more statements of a script), possibly blank.
  std::string_view tail() const { return tail_; }
  // The names of the result columns as the statement has them now: call it after a step, since a
  // step may re-prepare the statement. A new list (a new pointer) after every re-prepare.
  const std::shared_ptr<const std::vector<std::string>>& columns();

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* busy, ColumnNames* columns, std::string_view tail)
      : stmt_(stmt),
        busy_(busy),
        columns_(columns != nullptr ? columns : &own_columns_),
        tail_(tail) {}
  sqlite3_stmt* stmt_;
  bool* busy_;            // the cache entry's in-use flag; null for an uncached statement
  ColumnNames* columns_;  // the cache entry's, or own_columns_
  ColumnNames own_columns_;
  std::string_view tail_;
};

class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  // A statement for the first statement of sql. Single statements are cached and reused; a
  // statement already lent out (a query run from inside another's row loop) is prepared afresh.
  Result<Statement> Prepare(std::string_view sql);

  // Finalizes the cached statements and closes the connection, reporting a failure.
  Result<> Close();

  // When the connection last went back to its pool.
  std::chrono::steady_clock::time_point idle_since{};

 private:
  static constexpr size_t kMaxCachedStatements = 256;

  struct Cached {
    sqlite3_stmt* stmt;
    bool busy = false;
    ColumnNames columns;
  };

  void ClearCache();

  // Lets the cache be searched with a string_view, without copying the SQL.
  struct SQLHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* handle_;
  std::unordered_map<std::string, Cached, SQLHash, std::equal_to<>> cache_;
};

}  // namespace kd::dbx
