/*
 * Lends out the prepared statements of one SQLite connection and takes them back. Prepare marks a
 * cached statement busy and hands it out; the Statement's destructor resets it and clears the
 * flag, or finalizes a statement that has no cache entry. A lent Statement holds raw pointers into
 * the cache, so it must be gone before the connection is closed or destroyed.
 */
#include "dbx/connection.h"

#include <sqlite3.h>

#include <cctype>

namespace kd::dbx {

Error ErrorFromSQLite(sqlite3* db, int rc) {
  auto payload = std::make_shared<SQLiteError>();
  payload->code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::WithPayload(std::move(message), std::move(payload));
}

// When the source points at its own own_columns_, the pointer is turned to this object's member,
// since the source may die first. Nulling the source's stmt_ makes its destructor do nothing, so
// the statement is released once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)),
      columns_(other.columns_ == &other.own_columns_ ? &own_columns_ : other.columns_),
      own_columns_(std::move(other.own_columns_)),
      tail_(other.tail_) {}

const std::shared_ptr<const std::vector<std::string>>& Statement::columns() {
  const int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (!columns_->names || columns_->reprepares != reprepares) {
    auto names = std::make_shared<std::vector<std::string>>();
    const int n = sqlite3_column_count(stmt_);
    names->reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    columns_->names = std::move(names);
    columns_->reprepares = reprepares;
  }
  return columns_->names;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    // Without the reset an unfinished statement would hold its read transaction open, and old
    // bound values would carry over to the next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Connection::~Connection() {
  ClearCache();
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

void Connection::ClearCache() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
}

Result<> Connection::Close() {
  ClearCache();
  int rc = sqlite3_close_v2(handle_);
  // Keeps the destructor from closing the handle a second time.
  handle_ = nullptr;
  if (rc != SQLITE_OK) return Fail(std::string("close: ") + sqlite3_errstr(rc));
  return {};
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(it->second.stmt, &it->second.busy, &it->second.columns, {});
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(ErrorFromSQLite(handle_, rc));
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  bool single = rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
  // For "SELECT 1; SELECT 2" rest is " SELECT 2", so the statement stays uncached and rest goes
  // along as its tail, a view into the caller's sql text.
  if (!single || it != cache_.end() || stmt == nullptr) {
    return Statement(stmt, nullptr, nullptr, rest);
  }

  if (cache_.size() >= kMaxCachedStatements) {
    // Evict one idle statement; a cache of busy ones simply stops growing.
    for (auto e = cache_.begin(); e != cache_.end(); ++e) {
      if (!e->second.busy) {
        sqlite3_finalize(e->second.stmt);
        cache_.erase(e);
        break;
      }
    }
    if (cache_.size() >= kMaxCachedStatements) return Statement(stmt, nullptr, nullptr, rest);
  }
  // An unordered_map keeps its elements in place through a rehash, so these pointers hold until
  // the entry is erased, and eviction passes over busy entries.
  auto [inserted, ok] = cache_.emplace(std::string(sql), Cached{stmt, true, {}});
  return Statement(stmt, &inserted->second.busy, &inserted->second.columns, {});
}

}  // namespace kd::dbx
