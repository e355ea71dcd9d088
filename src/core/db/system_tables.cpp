#include "core/db/system_tables.h"

namespace kd::core {
namespace {

constexpr char kIdColumn[] =
    "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
constexpr char kTimeDefault[] = "(strftime('%Y-%m-%d %H:%M:%fZ'))";

}  // namespace

Result<> CreateCollectionsTable(dbx::Builder& db) {
  std::string sql = std::string("CREATE TABLE {{_collections}} (") + kIdColumn +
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
                    ", [[options]] JSON DEFAULT \"{}\" NOT NULL"
                    ", [[created]] TEXT DEFAULT " + kTimeDefault + " NOT NULL"
                    ", [[updated]] TEXT DEFAULT " + kTimeDefault + " NOT NULL);"
                    "CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);";
  return db.Exec(sql);
}

Result<> CreateParamsTable(dbx::Builder& db) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS {{_params}} (") + kIdColumn +
                    ", [[value]] JSON DEFAULT NULL"
                    ", [[created]] TEXT DEFAULT " + kTimeDefault + " NOT NULL"
                    ", [[updated]] TEXT DEFAULT " + kTimeDefault + " NOT NULL);";
  return db.Exec(sql);
}

Result<> CreateLogsTable(dbx::Builder& db) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS {{_logs}} (") + kIdColumn +
                    ", [[level]] INTEGER DEFAULT 0 NOT NULL"
                    ", [[message]] TEXT DEFAULT \"\" NOT NULL"
                    ", [[data]] JSON DEFAULT \"{}\" NOT NULL"
                    ", [[created]] TEXT DEFAULT " + kTimeDefault + " NOT NULL);"
                    "CREATE INDEX IF NOT EXISTS idx_logs_level on {{_logs}} ([[level]]);"
                    "CREATE INDEX IF NOT EXISTS idx_logs_message on {{_logs}} ([[message]]);"
                    "CREATE INDEX IF NOT EXISTS idx_logs_created_hour on {{_logs}} "
                    "(strftime('%Y-%m-%d %H:00:00', [[created]]));";
  return db.Exec(sql);
}

}  // namespace kd::core
