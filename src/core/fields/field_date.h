// date: a date-time kept in the record in its text form ("" for none), optionally bounded.
#pragma once

#include "core/fields/field.h"
#include "tools/types/datetime.h"

namespace kd::core {

class DateField : public Field {
 public:
  static constexpr char kType[] = "date";

  types::DateTime Min;  // zero: no lower bound
  types::DateTime Max;  // zero: no upper bound
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // Any input is read leniently as a date-time; unreadable input gives "".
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
};

}  // namespace kd::core
