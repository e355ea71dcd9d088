/*
 * Builds the SQL of the system tables from templates that share one id column and one time
 * default, and runs it on the given builder. Each creator hands its text to a single helper that
 * fills in the shared parts, so a change to either applies to each table using it.
 */
#include "core/db/system_tables.h"

#include <fmt/core.h>

#include <string_view>

namespace kd::core {
namespace {

// {0} in the statements below.
constexpr std::string_view kIdColumn =
    "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
// {1} in the statements below.
constexpr std::string_view kTimeDefault = "(strftime('%Y-%m-%d %H:%M:%fZ'))";

// The texts are format strings, so literal braces are doubled: "{{{{_params}}}}" reaches the
// builder as "{{_params}}", and "{{}}" becomes the empty JSON object "{}". A single brace left in
// a statement would be read as a placeholder. The id default gives 'r' and 14 hex digits, 15
// characters in all.
Result<> ExecWithDefaults(dbx::Builder& db, std::string_view sql) {
  return db.Exec(fmt::vformat(sql, fmt::make_format_args(kIdColumn, kTimeDefault)));
}

}  // namespace

Result<> CreateCollectionsTable(dbx::Builder& db) {
  // The table is created without IF NOT EXISTS, so calling this when it exists is an error, unlike
  // the other two creators.
  return ExecWithDefaults(
      db,
      "CREATE TABLE {{{{_collections}}}} ({0}"
      ", [[system]] BOOLEAN DEFAULT FALSE NOT NULL"
      ", [[type]] TEXT DEFAULT \"base\" NOT NULL"
      ", [[name]] TEXT UNIQUE NOT NULL"
      ", [[fields]] JSON DEFAULT \"[]\" NOT NULL"
      ", [[indexes]] JSON DEFAULT \"[]\" NOT NULL"
      ", [[listRule]] TEXT DEFAULT NULL"
      ", [[viewRule]] TEXT DEFAULT NULL"
      ", [[createRule]] TEXT DEFAULT NULL"
      ", [[updateRule]] TEXT DEFAULT NULL"
      ", [[deleteRule]] TEXT DEFAULT NULL"
      ", [[options]] JSON DEFAULT \"{{}}\" NOT NULL"
      ", [[created]] TEXT DEFAULT {1} NOT NULL"
      ", [[updated]] TEXT DEFAULT {1} NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx__collections_type on {{{{_collections}}}} ([[type]]);");
}

Result<> CreateParamsTable(dbx::Builder& db) {
  return ExecWithDefaults(db,
                          "CREATE TABLE IF NOT EXISTS {{{{_params}}}} ({0}"
                          ", [[value]] JSON DEFAULT NULL"
                          ", [[created]] TEXT DEFAULT {1} NOT NULL"
                          ", [[updated]] TEXT DEFAULT {1} NOT NULL);");
}

Result<> CreateLogsTable(dbx::Builder& db) {
  // The last index is on an expression: a row created at 13:45:10 is indexed under 13:00:00 of its
  // day. SQLite uses it only for queries that contain the same expression.
  return ExecWithDefaults(
      db,
      "CREATE TABLE IF NOT EXISTS {{{{_logs}}}} ({0}"
      ", [[level]] INTEGER DEFAULT 0 NOT NULL"
      ", [[message]] TEXT DEFAULT \"\" NOT NULL"
      ", [[data]] JSON DEFAULT \"{{}}\" NOT NULL"
      ", [[created]] TEXT DEFAULT {1} NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_logs_level on {{{{_logs}}}} ([[level]]);"
      "CREATE INDEX IF NOT EXISTS idx_logs_message on {{{{_logs}}}} ([[message]]);"
      "CREATE INDEX IF NOT EXISTS idx_logs_created_hour on {{{{_logs}}}} "
      "(strftime('%Y-%m-%d %H:00:00', [[created]]));");
}

}  // namespace kd::core
