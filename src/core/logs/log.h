// Log: one persisted log entry, a row of "_logs" in the auxiliary database, and LogsStatsItem: the
// number of entries of one hour.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/db/base_model.h"
#include "dbx/model_query.h"
#include "tools/types/datetime.h"
#include "tools/types/json_map.h"

namespace kd::core {

inline constexpr char kLogsTable[] = "_logs";

class Log : public BaseModel, public dbx::MappedModel {
 public:
  types::DateTime Created;
  types::JSONMap<> Data;  // the entry's attributes
  std::string Message;
  int Level = 0;  // DEBUG -4, INFO 0, WARN 4, ERROR 8; other values are allowed

  std::string TableName() const override { return kLogsTable; }
  std::vector<std::pair<std::string, dbx::Value>> DBColumns() const override;
  std::vector<std::string> PrimaryKey() const override { return {"id"}; }
  Result<> ScanRow(const dbx::RowView& row) override;

  // {"id", "created", "data", "message", "level"} in that order.
  boost::json::object ToJSON() const;
};

struct LogsStatsItem {
  types::DateTime Date;  // the start of the hour
  int64_t Total = 0;

  // {"date", "total"}.
  boost::json::object ToJSON() const;
};

// A new log id: 15 random lower-case letters and digits.
std::string GenerateLogId();

}  // namespace kd::core
