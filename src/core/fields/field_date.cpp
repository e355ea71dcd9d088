/*
 * Keeps a date-time as text, normalised by scanning the input and writing it out again.
 * ValidateValue scans the text once more so that the bounds are compared as times and not as
 * strings. ValidateSettings checks the order of the two bounds, which WriteSettings puts out in
 * the same text form.
 */
#include "core/fields/field_date.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"

namespace kd::core {

std::string DateField::ColumnType(const App& /*app*/) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<boost::json::value> DateField::PrepareValue(const Record& /*record*/,
                                                   const boost::json::value& raw) const {
  return boost::json::value(types::DateTime::Scan(raw).String());
}

Result<boost::json::value> DateField::ScanValue(const Record& record,
                                                const ColumnValue& column) const {
  return ScanDateTime(record, column);
}

Result<> DateField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                  const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  // An absent value is the zero date-time; text that is not one was never prepared by this field.
  if (!raw.is_string() && !raw.is_null()) {
    return Fail(validation::UnsupportedValueType().ToError());
  }
  types::DateTime value = types::DateTime::Scan(raw);
  if (value.IsZero()) {
    // A zero result has two causes, told apart here: unreadable text such as "abc" is an
    // unsupported value even when the field is optional, while "" or null is merely missing and
    // fails only when required.
    if (raw.is_string() && !raw.get_string().empty()) {
      return Fail(validation::UnsupportedValueType().ToError());
    }
    if (Required) return Fail(validation::Required().ToError());
    return {};
  }
  // Both bounds are inclusive: a value equal to Min or Max passes.
  if (!Min.IsZero() && value.Before(Min)) {
    return Fail(validation::MinGreaterEqual(Min.String()).ToError());
  }
  if (!Max.IsZero() && value.After(Max)) {
    return Fail(validation::MaxLessEqual(Max.String()).ToError());
  }
  return {};
}

Result<> DateField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                     const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  // Without an upper bound there is no order to check, whatever Min holds.
  if (!Max.IsZero()) {
    // Compared as written in the settings (millisecond text form), not at the finer precision a
    // DateTime may hold in memory.
    auto min = types::DateTime::ParseDateTime(Min.String());
    auto max = types::DateTime::ParseDateTime(Max.String());
    // Equal bounds are accepted and allow a single instant. A Min 0.4 ms and a Max 0.1 ms past the
    // same second have the same text form, so they count as equal here although Max is earlier in
    // memory.
    if (!min.IsZero() && max.Before(min)) errors.Add("max", validation::DateOutOfRange());
  }
  return errors.Finish();
}

void DateField::WriteSettings(boost::json::object& out) const {
  out["min"] = Min.String();
  out["max"] = Max.String();
  out["required"] = Required;
}

Result<> DateField::ReadSettings(const boost::json::object& in) {
  if (auto r = ReadSettingDateTime(in, "min", Min); !r) return r;
  // Reading stops at the first failure, so a bad "max" leaves the new Min in place and Required
  // untouched.
  if (auto r = ReadSettingDateTime(in, "max", Max); !r) return r;
  return ReadSettingBool(in, "required", Required);
}

}  // namespace kd::core
