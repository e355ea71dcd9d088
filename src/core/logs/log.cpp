#include "core/logs/log.h"

#include <string_view>

#include "tools/security/random.h"

namespace kd::core {

namespace {
constexpr size_t kLogIdLength = 15;
constexpr std::string_view kLogIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

std::string GenerateLogId() {
  return security::PseudorandomStringWithAlphabet(kLogIdLength, kLogIdAlphabet);
}

std::vector<std::pair<std::string, dbx::Value>> Log::DBColumns() const {
  return {{"id", Id},
          {"created", Created.Value()},
          {"data", Data.Value()},
          {"message", Message},
          {"level", static_cast<int64_t>(Level)}};
}

Result<> Log::ScanRow(const dbx::RowView& row) {
  for (int i = 0; i < row.ColumnCount(); ++i) {
    const std::string& column = row.Columns()[static_cast<size_t>(i)];
    dbx::Value value = row.Get(i);
    if (column == "id") {
      if (auto r = dbx::ConvertValue(value, Id); !r) return Wrap(r.error(), "id");
    } else if (column == "created") {
      Created = types::DateTime::Scan(value);
    } else if (column == "data") {
      auto data = types::JSONMap<>::Scan(value);
      if (!data) return Wrap(data.error(), "data");
      Data = std::move(*data);
    } else if (column == "message") {
      if (auto r = dbx::ConvertValue(value, Message); !r) return Wrap(r.error(), "message");
    } else if (column == "level") {
      if (auto r = dbx::ConvertValue(value, Level); !r) return Wrap(r.error(), "level");
    }
  }
  MarkAsNotNew();
  return {};
}

boost::json::object Log::ToJSON() const {
  boost::json::object out;
  out["id"] = Id;
  out["created"] = Created.ToJSON();
  out["data"] = Data.ToJSON();
  out["message"] = Message;
  out["level"] = Level;
  return out;
}

boost::json::object LogsStatsItem::ToJSON() const {
  boost::json::object out;
  out["date"] = Date.ToJSON();
  out["total"] = Total;
  return out;
}

}  // namespace kd::core
