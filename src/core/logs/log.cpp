#include "core/logs/log.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tools/security/random.h"

namespace kd::core {

namespace {
constexpr size_t kLogIdLength = 15;
constexpr std::string_view kLogIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

std::string GenerateLogId() {
  // Eight characters of the time in milliseconds (in byte order, good for 89 years), then random
  // ones: the entries of a batch land on the last pages of the id index instead of each dirtying
  // a page of its own (under load, those page writes took half of the server's time).
  constexpr size_t kTimeLength = 8;
  constexpr std::string_view kOrdered = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  std::string id = security::PseudorandomStringWithAlphabet(kLogIdLength, kLogIdAlphabet);
  for (size_t i = kTimeLength; i-- > 0; ms /= 36) id[i] = kOrdered[ms % 36];
  return id;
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
