// NumberField: a 64-bit float column with optional bounds and an integers-only switch.
#pragma once

#include <optional>
#include <string>

#include "core/fields/field.h"

namespace kd::core {

class NumberField : public Field, public SetterFinder {
 public:
  static constexpr char kType[] = "number";

  const std::optional<double>& GetMin() const { return min_; }
  void SetMin(std::optional<double> min) { min_ = min; }
  const std::optional<double>& GetMax() const { return max_; }
  void SetMax(std::optional<double> max) { max_ = max; }
  bool GetOnlyInt() const { return only_int_; }
  void SetOnlyInt(bool only_int) { only_int_ = only_int; }
  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  // Zero is the empty value: only "required" applies to it, never the bounds.
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // "<name>" stores the number; "<name>+" adds to and "<name>-" subtracts from the current value.
  SetterFunc FindSetter(std::string_view key) const override;

 private:
  std::optional<double> min_;
  std::optional<double> max_;
  bool only_int_ = false;
  bool required_ = false;
};

}  // namespace kd::core
