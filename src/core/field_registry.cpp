// The registry of field types.
#include "core/field.h"
#include "core/field_autodate.h"
#include "core/field_date.h"
#include "core/field_json.h"
#include "core/field_select.h"

namespace kd::core {

const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {
      {"autodate", [] { return std::make_shared<AutodateField>(); }},
      {"date", [] { return std::make_shared<DateField>(); }},
      {"json", [] { return std::make_shared<JSONField>(); }},
      {"select", [] { return std::make_shared<SelectField>(); }},
  };
  return registry;
}

}  // namespace kd::core
