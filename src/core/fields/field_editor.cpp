/*
 * Keeps text whose size is limited in bytes. CalculateMaxBodySize turns the maxSize setting into
 * the limit in force, and ValidateValue asks the same method, so the limit reported and the limit
 * applied are always equal. The convertURLs flag is carried in the settings and takes no part in
 * validation.
 */
#include "core/fields/field_editor.h"

#include <boost/json/value.hpp>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/validation/validation.h"

namespace kd::core {

std::string EditorField::ColumnType(const App& /*app*/) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<boost::json::value> EditorField::PrepareValue(const Record& /*record*/,
                                                     const boost::json::value& raw) const {
  return boost::json::value(ToText(raw));
}

Result<boost::json::value> EditorField::ScanValue(const Record& record,
                                                  const ColumnValue& column) const {
  return ScanText(record, column);
}

int64_t EditorField::CalculateMaxBodySize() const {
  // Zero stands for the default limit and not for "no limit". A negative value gives the default
  // too, although ValidateSettings refuses it.
  return max_size_ <= 0 ? kDefaultMaxSize : max_size_;
}

Result<> EditorField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                    const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  if (!raw.is_string()) return Fail(validation::UnsupportedValueType().ToError());
  // Counts bytes, not characters: an "é" in UTF-8 takes two.
  const auto size = static_cast<int64_t>(raw.get_string().size());
  if (required_ && size == 0) return Fail(validation::Required().ToError());
  const int64_t max_size = CalculateMaxBodySize();
  // The limit itself is allowed: with maxSize 10, a text of 10 bytes passes and one of 11 fails.
  if (size > max_size) {
    return Fail(validation::FieldError{"validation_content_size_limit",
                                       "The maximum allowed content size is {{.maxSize}} bytes",
                                       {{"maxSize", std::to_string(max_size)}}}
                    .ToError());
  }
  return {};
}

Result<> EditorField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                       const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  // Zero has to stay valid because it selects the default; kMaxSafeInt itself is accepted too.
  if (max_size_ < 0) {
    errors.Add("maxSize", validation::MinGreaterEqual("0"));
  } else if (max_size_ > kMaxSafeInt) {
    errors.Add("maxSize", validation::MaxLessEqual(std::to_string(kMaxSafeInt)));
  }
  return errors.Finish();
}

void EditorField::WriteSettings(boost::json::object& out) const {
  out["convertURLs"] = convert_urls_;
  out["maxSize"] = max_size_;
  out["required"] = required_;
}

Result<> EditorField::ReadSettings(const boost::json::object& in) {
  // All three reads run before the loop tests a result, so a bad "convertURLs" does not keep a
  // valid "maxSize" from being assigned. The first failure in this order is the one returned.
  for (auto r :
       {ReadSettingBool(in, "convertURLs", convert_urls_), ReadSettingInt(in, "maxSize", max_size_),
        ReadSettingBool(in, "required", required_)}) {
    if (!r) return r;
  }
  return {};
}

}  // namespace kd::core
