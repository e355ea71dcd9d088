/*
 * Stores an e-mail address as text and checks it against the required flag and the domain lists.
 * Raw input is turned into text by PrepareValue, ValidateValue later judges what the record holds,
 * and the settings methods check, write and read the field's own options.
 */
#include "core/field_email.h"

#include <boost/json.hpp>

#include "core/field_rules.h"
#include "core/field_settings_json.h"
#include "core/record.h"
#include "tools/validation/validation.h"

namespace kd::core {

std::string EmailField::ColumnType(const App& /*app*/) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<boost::json::value> EmailField::PrepareValue(const Record& /*record*/,
                                                    const boost::json::value& raw) const {
  return boost::json::value(ToText(raw));
}

Result<> EmailField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                   const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  // A raw value that is not text is refused here instead of being converted.
  if (!raw.is_string()) return Fail(validation::UnsupportedValueType().ToError());
  std::string_view value = raw.get_string();
  // Empty text is the column's "no value", so an optional field accepts it before the format
  // check.
  if (value.empty()) {
    if (required_) return Fail(validation::Required().ToError());
    return {};
  }
  if (!validation::IsEmail(value)) return Fail(validation::NotAnEmail().ToError());
  // The last '@' is used because a quoted local part may hold one too: "a@b"@spam.com has the
  // domain spam.com.
  if (!domains_.Allows(value.substr(value.rfind('@') + 1))) {
    return Fail(
        validation::FieldError{"validation_email_domain_not_allowed", "Email domain is not allowed"}
            .ToError());
  }
  return {};
}

Result<> EmailField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                      const Collection& /*collection*/) const {
  // Problems are collected, so the common settings and the domain lists are both checked in one
  // pass.
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  domains_.Validate(errors);
  return errors.Finish();
}

void EmailField::WriteSettings(boost::json::object& out) const {
  domains_.WriteSettings(out);
  out["required"] = required_;
}

Result<> EmailField::ReadSettings(const boost::json::object& in) {
  if (auto r = domains_.ReadSettings(in); !r) return r;
  return ReadSettingBool(in, "required", required_);
}

}  // namespace kd::core
