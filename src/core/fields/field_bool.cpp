/*
 * Keeps a column as a JSON boolean. PrepareValue converts raw input with ToBool, while ScanValue
 * reads each column kind directly and has to agree with what the text detour of the base class
 * would give. ValidateValue then insists on a real boolean.
 */
#include "core/fields/field_bool.h"

#include <boost/json/value.hpp>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/validation/validation.h"

namespace kd::core {

std::string BoolField::ColumnType(const App& /*app*/) const {
  return "BOOLEAN DEFAULT FALSE NOT NULL";
}

Result<boost::json::value> BoolField::PrepareValue(const Record& /*record*/,
                                                   const boost::json::value& raw) const {
  return boost::json::value(ToBool(raw));
}

Result<boost::json::value> BoolField::ScanValue(const Record& /*record*/,
                                                const ColumnValue& column) const {
  // The comparison is with exactly 1, so an integer 2 and a real 0.5 both give false. NULL leaves
  // the switch and gives false as well.
  switch (column.kind) {
    // As their text forms read: only "1" is true.
    case ColumnValue::Kind::kInteger:
      return boost::json::value(column.integer == 1);
    case ColumnValue::Kind::kReal:
      return boost::json::value(column.real == 1.0);
    case ColumnValue::Kind::kText:
      return boost::json::value(TextToBool(column.text));
    case ColumnValue::Kind::kNull:
      break;
  }
  return boost::json::value(false);
}

Result<> BoolField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                  const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  // A null or a text written raw, without PrepareValue, fails here whether or not the field is
  // required.
  if (!raw.is_bool()) return Fail(validation::UnsupportedValueType().ToError());
  if (required_ && !raw.get_bool()) return Fail(validation::Required().ToError());
  return {};
}

Result<> BoolField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                     const Collection& /*collection*/) const {
  validation::Collector errors;
  // The only setting of this type is a flag with no range to check, so the common rules are
  // enough.
  ValidateCommonSettings(*this, errors);
  return errors.Finish();
}

void BoolField::WriteSettings(boost::json::object& out) const { out["required"] = required_; }

Result<> BoolField::ReadSettings(const boost::json::object& in) {
  return ReadSettingBool(in, "required", required_);
}

}  // namespace kd::core
