// The log queries of the application: the log select, find by id, hourly statistics and the
// deletion of old entries.
#include <utility>

#include "core/app/app.h"
#include "core/logs/log.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"

namespace kd::core {

dbx::SelectQuery App::LogQuery() const { return AuxModelQuery(Log()); }

// The id is bound as a value of the hash expression, not pasted into the SQL. The caller gets a
// shared model filled by the query, and a failed read passes on the query's error.
Result<std::shared_ptr<Log>> App::FindLogById(std::string_view id) const {
  auto model = std::make_shared<Log>();
  auto found =
      LogQuery().AndWhere(dbx::HashExp({{"id", dbx::Value(std::string(id))}})).Limit(1).One(*model);
  if (!found) return Fail(found.error());
  return model;
}

// Groups entries by their creation time cut to the hour: entries of 10:05 and 10:59 both count
// under 10:00:00, one of 11:00 starts the next group. An hour without entries gives no item, the
// query sets no order, and a null expr counts the whole table.
Result<std::vector<LogsStatsItem>> App::LogsStats(const dbx::ExpressionPtr& expr) const {
  auto query = LogQuery();
  query.Select({"count(id) as total", "strftime('%Y-%m-%d %H:00:00', created) as date"})
      .GroupBy({"date"});
  if (expr) query.AndWhere(expr);

  std::vector<LogsStatsItem> items;
  auto read = query.Rows(
      [&items](const dbx::RowView& row) -> Result<> {
        LogsStatsItem item;
        for (int i = 0; i < row.ColumnCount(); ++i) {
          const std::string& column = row.Columns()[static_cast<size_t>(i)];
          if (column == "total") {
            if (auto r = dbx::ConvertValue(row.Get(i), item.Total); !r) return r;
          } else if (column == "date") {
            item.Date = types::DateTime::Scan(row.Get(i));
          }
        }
        items.push_back(item);
        return {};
      },
      [&items] { items.clear(); });  // a retried read starts over
  if (!read) return Fail(read.error());
  return items;
}

Result<> App::DeleteOldLogs(const types::DateTime& created_before) const {
  // The bound is inclusive: an entry created exactly at created_before is deleted too. The time is
  // bound in its text form.
  auto deleted = AuxNonconcurrentDB()
                     ->Delete(kLogsTable, dbx::NewExp("[[created]] <= {:date}",
                                                      {{"date", created_before.String()}}))
                     .Execute();
  if (!deleted) return Fail(deleted.error());
  return {};
}

}  // namespace kd::core
