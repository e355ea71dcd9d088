// Reading validation results in the tests of the field types.
#pragma once

#include <map>
#include <string>

#include "tools/errors/error.h"
#include "tools/validation/validation.h"

namespace kd::test {

// The code of the validation error of a failed result, "" on success, or "plain: <message>" when
// the failure carries no validation error.
inline std::string CodeOf(const Result<>& r) {
  if (r) return "";
  const auto* e = validation::AsFieldError(r.error());
  return e ? e->code : "plain: " + r.error().Message();
}

inline void FlattenErrors(const validation::Errors& errors, const std::string& prefix,
                          std::map<std::string, std::string>& out) {
  for (const auto& [key, entry] : errors.entries) {
    if (const auto* e = std::get_if<validation::FieldError>(&entry)) {
      out[prefix + key] = e->code;
    } else {
      FlattenErrors(*std::get<std::shared_ptr<const validation::Errors>>(entry), prefix + key + ".",
                    out);
    }
  }
}

// Setting key (nested keys joined with ".") -> code of a ValidateSettings result; {"plain":
// message} when the failure carries no validation errors.
inline std::map<std::string, std::string> SettingsCodes(const Result<>& r) {
  std::map<std::string, std::string> out;
  if (r) return out;
  const auto* errors = r.error().As<validation::Errors>();
  if (errors == nullptr) return {{"plain", r.error().Message()}};
  FlattenErrors(*errors, "", out);
  return out;
}

// The rendered message of the settings error under the (top-level) key.
inline std::string SettingsMessage(const Result<>& r, const std::string& key) {
  if (r) return "";
  const auto* errors = r.error().As<validation::Errors>();
  if (errors == nullptr) return "";
  auto it = errors->entries.find(key);
  if (it == errors->entries.end()) return "";
  const auto* e = std::get_if<validation::FieldError>(&it->second);
  return e ? e->Rendered() : "";
}

using Codes = std::map<std::string, std::string>;

}  // namespace kd::test
