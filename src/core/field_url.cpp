/*
 * Stores a URL as text and checks its form, the required flag and the host against the domain
 * lists. PrepareValue turns raw input into text, ValidateValue judges what the record holds, and
 * the settings methods hand the lists to DomainLists and treat the required flag here.
 */
#include "core/field_url.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "core/field_rules.h"
#include "core/field_settings_json.h"
#include "core/record.h"
#include "tools/validation/validation.h"

namespace kd::core {

std::string UrlField::ColumnType(const App& /*app*/) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<boost::json::value> UrlField::PrepareValue(const Record& /*record*/,
                                                  const boost::json::value& raw) const {
  return boost::json::value(ToText(raw));
}

Result<> UrlField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                 const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  if (!raw.is_string()) return Fail(validation::UnsupportedValueType().ToError());
  std::string_view value = raw.get_string();
  // Empty text means no value and would not parse as a URL, so it is settled first.
  if (value.empty()) {
    if (required_) return Fail(validation::Required().ToError());
    return {};
  }
  auto parsed = boost::urls::parse_uri(value);
  // Both checks must pass, and parsed may be used below only because a failed parse returns here.
  if (!validation::IsURL(value) || !parsed) {
    return Fail(validation::FieldError{"validation_invalid_url", "Must be a valid url"}.ToError());
  }
  // The decoded host: "sp%61m.com" is the host "spam.com" to every client.
  if (!domains_.Allows(parsed->host())) {
    return Fail(
        validation::FieldError{"validation_url_domain_not_allowed", "Url domain is not allowed"}
            .ToError());
  }
  return {};
}

Result<> UrlField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                    const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  domains_.Validate(errors);
  return errors.Finish();
}

void UrlField::WriteSettings(boost::json::object& out) const {
  domains_.WriteSettings(out);
  out["required"] = required_;
}

Result<> UrlField::ReadSettings(const boost::json::object& in) {
  // The lists are read first; if that fails, required_ keeps its value.
  if (auto r = domains_.ReadSettings(in); !r) return r;
  return ReadSettingBool(in, "required", required_);
}

}  // namespace kd::core
