// json: any JSON value, kept in the record decoded and stored as its JSON text.
#pragma once

#include <cstdint>

#include "core/fields/field.h"

namespace kd::core {

class JSONField : public Field, public DriverValuer, public MaxBodySizeCalculator {
 public:
  static constexpr char kType[] = "json";
  static constexpr int64_t kDefaultMaxSize = 5242880;  // 5 MiB

  int64_t MaxSize = 0;  // bytes of the JSON text; <= 0: kDefaultMaxSize
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // Text that is itself JSON (null, true, false, or a whole JSON text starting with '"', '-', a
  // digit, '[' or '{') is decoded; any other text is the JSON string of it. Other inputs are
  // JSON values already; an absent input is null.
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // The JSON text of the value; null stays null (the column's default).
  Result<boost::json::value> DriverValue(const Record& record) const override;

  int64_t CalculateMaxBodySize() const override { return MaxSize <= 0 ? kDefaultMaxSize : MaxSize; }
};

}  // namespace kd::core
