/*
 * Handles a number as a double, with zero as the empty value. PrepareValue and ScanValue turn
 * their input into a double, a NULL column into 0, so ValidateValue can insist on that kind. The
 * setters from FindSetter replace, add or subtract without applying the limits, which is left to
 * ValidateValue. ValidateSettings checks that the limits agree with each other and with the
 * integers-only switch.
 */
#include "core/fields/field_number.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cmath>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/types/json_text.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

// No cast to an integer is made, so large values work too: 3.0 passes, -2.5 truncates to -2 and
// fails.
bool IsWhole(double value) { return std::trunc(value) == value; }

Result<> ValueError(std::string code, std::string message) {
  return Fail(validation::FieldError{std::move(code), std::move(message)}.ToError());
}

// An unset bound is written as null, so it stays distinct from a bound of 0.
boost::json::value OptionalNumber(const std::optional<double>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string NumberField::ColumnType(const App& /*app*/) const {
  return "NUMERIC DEFAULT 0 NOT NULL";
}

Result<boost::json::value> NumberField::PrepareValue(const Record& /*record*/,
                                                     const boost::json::value& raw) const {
  return boost::json::value(ToFloat(raw));
}

Result<boost::json::value> NumberField::ScanValue(const Record& /*record*/,
                                                  const ColumnValue& column) const {
  switch (column.kind) {
    case ColumnValue::Kind::kInteger:
      // A double holds integers exactly up to 2^53; a larger one may be rounded, as
      // 9007199254740993 becomes 9007199254740992.
      return boost::json::value(static_cast<double>(column.integer));
    case ColumnValue::Kind::kReal:
      return boost::json::value(column.real);
    case ColumnValue::Kind::kText:
      return boost::json::value(TextToFloat(column.text));
    case ColumnValue::Kind::kNull:
      break;
  }
  return boost::json::value(0.0);
}

Result<> NumberField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                    const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  if (!raw.is_double()) return Fail(validation::UnsupportedValueType().ToError());
  const double value = raw.get_double();

  // Must come before the bounds: NaN compares false with everything, so neither comparison would
  // refuse it.
  if (std::isinf(value) || std::isnan(value)) {
    return ValueError("validation_not_a_number", "The submitted number is not properly formatted");
  }
  // Returning here is what exempts zero: with min 5, a 0 passes unless the field is required.
  if (value == 0) {
    if (required_) return Fail(validation::Required().ToError());
    return {};
  }
  if (only_int_ && !IsWhole(value)) {
    return ValueError("validation_only_int_constraint", "Decimal numbers are not allowed");
  }
  // Both bounds are inclusive: with min 5, 5 passes and 4.9 fails.
  if (min_ && value < *min_) {
    return ValueError("validation_min_number_constraint",
                      fmt::format("Must be larger than {:.6f}", *min_));
  }
  if (max_ && value > *max_) {
    return ValueError("validation_max_number_constraint",
                      fmt::format("Must be less than {:.6f}", *max_));
  }
  return {};
}

Result<> NumberField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                       const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  const validation::FieldError not_int{"validation_only_int_constraint",
                                       "Decimal numbers are not allowed."};
  if (min_ && only_int_ && !IsWhole(*min_)) errors.Add("min", not_int);
  if (max_) {
    // One error at most is added for max: the order of the bounds is compared only when this test
    // finds nothing. Min 5 with max 3 reports max.
    if (only_int_ && !IsWhole(*max_)) {
      errors.Add("max", not_int);
    } else if (min_ && *max_ < *min_) {
      errors.Add("max", validation::MinGreaterEqual(types::FormatFloat(*min_)));
    }
  }
  return errors.Finish();
}

void NumberField::WriteSettings(boost::json::object& out) const {
  out["max"] = OptionalNumber(max_);
  out["min"] = OptionalNumber(min_);
  out["onlyInt"] = only_int_;
  out["required"] = required_;
}

Result<> NumberField::ReadSettings(const boost::json::object& in) {
  // The list runs all four reads before the loop looks at a result, so settings after a failed one
  // are still read; the first error in list order is returned.
  for (auto r :
       {ReadSettingOptionalFloat(in, "max", max_), ReadSettingOptionalFloat(in, "min", min_),
        ReadSettingBool(in, "onlyInt", only_int_), ReadSettingBool(in, "required", required_)}) {
    if (!r) return r;
  }
  return {};
}

SetterFunc NumberField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  // +1 adds, -1 subtracts, 0 sets.
  int sign = 0;
  if (key != name) {
    // Exactly one extra character is allowed: for "total", "total+" goes on and "total++" does
    // not.
    if (key.size() != name.size() + 1 || !key.starts_with(name)) return nullptr;
    if (key.back() == '+') {
      sign = 1;
    } else if (key.back() == '-') {
      sign = -1;
    } else {
      return nullptr;
    }
  }
  // The setter keeps a pointer to this field, which must outlive it.
  return [this, sign](Record& record, const boost::json::value& raw) {
    double value = ToFloat(raw);
    // With 10 stored, "-" and 3 give 10 + -1 * 3 = 7.
    if (sign != 0) value = ToFloat(record.GetRaw(GetName())) + sign * value;
    auto prepared = PrepareValue(record, value);
    record.SetRaw(GetName(), prepared ? std::move(*prepared) : boost::json::value(0.0));
  };
}

}  // namespace kd::core
