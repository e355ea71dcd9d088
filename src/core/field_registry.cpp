// The registry of field types.
#include "core/field.h"
#include "core/field_bool.h"
#include "core/field_editor.h"
#include "core/field_email.h"
#include "core/field_number.h"
#include "core/field_text.h"
#include "core/field_url.h"

namespace kd::core {

const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {
      {"bool", [] { return std::make_shared<BoolField>(); }},
      {"editor", [] { return std::make_shared<EditorField>(); }},
      {"email", [] { return std::make_shared<EmailField>(); }},
      {"number", [] { return std::make_shared<NumberField>(); }},
      {"text", [] { return std::make_shared<TextField>(); }},
      {"url", [] { return std::make_shared<UrlField>(); }},
  };
  return registry;
}

}  // namespace kd::core
