// The registry of field types.
#include "core/fields/field.h"
#include "core/fields/field_autodate.h"
#include "core/fields/field_bool.h"
#include "core/fields/field_date.h"
#include "core/fields/field_editor.h"
#include "core/fields/field_email.h"
#include "core/fields/field_file.h"
#include "core/fields/field_json.h"
#include "core/fields/field_number.h"
#include "core/fields/field_password.h"
#include "core/fields/field_relation.h"
#include "core/fields/field_select.h"
#include "core/fields/field_text.h"
#include "core/fields/field_url.h"

namespace kd::core {

// Maps a field's type name to a factory, so that code holding only the name can create the
// matching class. Each factory call makes a new object with default settings: "number" gives a
// NumberField without bounds. Keys such as "file" and "json" repeat the kType that the class
// returns from Type(), so change both together.
const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  // Built once, on the first call, even when threads race for it; being const, it is then read
  // without a lock. std::less<> lets find take a string_view without building a std::string. A
  // repeated key would be dropped silently, the first entry staying.
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {
      {"autodate", [] { return std::make_shared<AutodateField>(); }},
      {"bool", [] { return std::make_shared<BoolField>(); }},
      {"date", [] { return std::make_shared<DateField>(); }},
      {"editor", [] { return std::make_shared<EditorField>(); }},
      {"email", [] { return std::make_shared<EmailField>(); }},
      {"file", [] { return std::make_shared<FileField>(); }},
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
