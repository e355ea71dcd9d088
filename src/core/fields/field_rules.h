// The settings rules every field type shares, and helpers the field types use to read settings
// and values.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/fields/field.h"
#include "tools/validation/validation.h"

namespace kd::core {

// id: required, 1 to 100 characters.
std::optional<validation::FieldError> ValidateFieldId(const std::string& id);
// name: required, 1 to 100 characters, word characters only, not a reserved name, no "_via_".
std::optional<validation::FieldError> ValidateFieldName(const std::string& name);

// validation_found_via: a name that holds "_via_" (in any case) would read as a back-relation.
validation::FieldError FoundVia();
bool HasVia(std::string_view name);

// Collects the shared rules of a field's settings ("id", "name") into the collector.
void ValidateCommonSettings(const Field& field, validation::Collector& errors);

// Lenient conversions of a raw input (numbers and booleans become text, numeric text becomes a
// number, "true"/"1"-like text becomes true; anything else the zero value).
std::string ToText(const boost::json::value& raw);
double ToFloat(const boost::json::value& raw);
bool ToBool(const boost::json::value& raw);
// Whether key is the three parts one after the other ("tags" "+" → "tags+"), without building it.
inline bool KeyIs(std::string_view key, std::string_view a, std::string_view b) {
  return key.size() == a.size() + b.size() && key.starts_with(a) && key.ends_with(b);
}

// The same for a value given as text.
double TextToFloat(std::string_view text);
bool TextToBool(std::string_view text);

// The unique text list of a raw input: a list as it is, "" as empty, text with "[" decoded as a
// JSON array of texts (else one element); empty texts and duplicates dropped, first kept.
std::vector<std::string> ToUniqueTextList(const boost::json::value& raw);

}  // namespace kd::core
