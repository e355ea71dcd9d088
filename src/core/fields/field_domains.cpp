/*
 * Allows or refuses values by their domain, and gives the text fields built on this their shared
 * behaviour. DomainLists normalises both sides before comparing, and its Validate lets only one of
 * the two lists be filled. DomainTextField settles the value's type and emptiness itself and
 * passes only non-empty text to CheckAddress, which the deriving type supplies.
 */
#include "core/fields/field_domains.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

// The caller passes a domain that is already normalised; the list items are kept as they were
// entered and are normalised at each comparison. The match is on the whole domain, so a listed
// "spam.com" does not cover "mail.spam.com".
bool Contains(const std::vector<std::string>& list, const std::string& normalized) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return validation::NormalizeDomain(item) == normalized;
  });
}

void ValidateList(const char* key, const std::vector<std::string>& list, bool other_set,
                  validation::Collector& errors) {
  if (list.empty()) return;
  // Each list is told whether the other is filled, so with both filled both keys get this error
  // and the elements are not looked at.
  if (other_set) {
    errors.Add(key, validation::MustBeBlank());
    return;
  }
  validation::Errors invalid;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!validation::IsDomain(list[i])) {
      // Keyed by position from zero: a bad second element is reported under "1".
      invalid.entries.emplace(std::to_string(i), validation::NotADomain());
    }
  }
  // The element errors are wrapped as one failure, which places them together under the list's
  // key.
  if (!invalid.Empty()) errors.Add(key, Result<>(Fail(invalid.ToError())));
}

}  // namespace

bool DomainLists::Allows(std::string_view domain) const {
  const std::string normalized = validation::NormalizeDomain(domain);
  // An empty only_domains restricts nothing. If both lists are filled, a domain has to be in this
  // one and also absent from except_domains.
  if (!only_domains.empty() && !Contains(only_domains, normalized)) return false;
  return !Contains(except_domains, normalized);
}

void DomainLists::Validate(validation::Collector& errors) const {
  ValidateList("exceptDomains", except_domains, !only_domains.empty(), errors);
  ValidateList("onlyDomains", only_domains, !except_domains.empty(), errors);
}

void DomainLists::WriteSettings(boost::json::object& out) const {
  out["exceptDomains"] = TextListSetting(except_domains);
  out["onlyDomains"] = TextListSetting(only_domains);
}

Result<> DomainLists::ReadSettings(const boost::json::object& in) {
  if (auto r = ReadSettingTextList(in, "exceptDomains", except_domains); !r) return r;
  return ReadSettingTextList(in, "onlyDomains", only_domains);
}

std::string DomainTextField::ColumnType(const App& /*app*/) const {
  return "TEXT DEFAULT '' NOT NULL";
}

Result<boost::json::value> DomainTextField::PrepareValue(const Record& /*record*/,
                                                         const boost::json::value& raw) const {
  return boost::json::value(ToText(raw));
}

Result<boost::json::value> DomainTextField::ScanValue(const Record& record,
                                                      const ColumnValue& column) const {
  return ScanText(record, column);
}

Result<> DomainTextField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                        const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  // Null is refused as well; a missing value has to be the empty text that PrepareValue or
  // ScanText gives.
  if (!raw.is_string()) return Fail(validation::UnsupportedValueType().ToError());
  std::string_view value = raw.get_string();
  // An empty value ends here, so CheckAddress need not handle one.
  if (value.empty()) {
    if (required_) return Fail(validation::Required().ToError());
    return {};
  }
  return CheckAddress(value);
}

Result<> DomainTextField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                           const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  // Shares the collector with the common rules, so a bad name and a bad list are reported in one
  // go.
  domains_.Validate(errors);
  return errors.Finish();
}

void DomainTextField::WriteSettings(boost::json::object& out) const {
  domains_.WriteSettings(out);
  out["required"] = required_;
}

Result<> DomainTextField::ReadSettings(const boost::json::object& in) {
  if (auto r = domains_.ReadSettings(in); !r) return r;
  return ReadSettingBool(in, "required", required_);
}

}  // namespace kd::core
