// The registry of field types.
#include "core/field.h"
#include "core/field_autodate.h"
#include "core/field_bool.h"
#include "core/field_date.h"
#include "core/field_editor.h"
#include "core/field_email.h"
#include "core/field_json.h"
#include "core/field_number.h"
#include "core/field_password.h"
#include "core/field_relation.h"
#include "core/field_select.h"
#include "core/field_text.h"
#include "core/field_url.h"

namespace kd::core {

// Maps a type name to a function that makes a new field of that type with default settings. The
// map is built once, on the first call, and is const afterwards, so concurrent lookups need no
// lock.
const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  // The keys are the type names, such as "url" for UrlField::kType, and the two must stay equal
  // for lookups by type to work. std::less<> lets find take a string_view without building a
  // string. A new field type needs an entry here, and iteration follows the names alphabetically.
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {
      {"autodate", [] { return std::make_shared<AutodateField>(); }},
      {"bool", [] { return std::make_shared<BoolField>(); }},
      {"date", [] { return std::make_shared<DateField>(); }},
      {"editor", [] { return std::make_shared<EditorField>(); }},
      {"email", [] { return std::make_shared<EmailField>(); }},
      {"json", [] { return std::make_shared<JSONField>(); }},
      {"number", [] { return std::make_shared<NumberField>(); }},
      {"password", [] { return std::make_shared<PasswordField>(); }},
      {"relation", [] { return std::make_shared<RelationField>(); }},
      {"select", [] { return std::make_shared<SelectField>(); }},
      {"text", [] { return std::make_shared<TextField>(); }},
      {"url", [] { return std::make_shared<UrlField>(); }},
  };
  return registry;
}

}  // namespace kd::core
