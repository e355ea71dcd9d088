// BoolField: a boolean column; "required" means the value must be true.
#pragma once

#include <string>

#include "core/fields/field.h"

namespace kd::core {

// Adds a single setting to the base field. The record holds a JSON boolean, never null, once a
// value has passed through PrepareValue or ScanValue.
class BoolField : public Field {
 public:
  static constexpr char kType[] = "bool";

  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  // Must give the same result as PrepareValue of the column's text form, so a change to one needs
  // a matching change to the other.
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

 private:
  // When false, both values pass validation; when true, a stored false is reported as a missing
  // value.
  bool required_ = false;
};

}  // namespace kd::core
