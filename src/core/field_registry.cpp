// The registry of field types.
#include "core/field.h"
#include "core/field_password.h"
#include "core/field_relation.h"

namespace kd::core {

const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {
      {"password", [] { return std::make_shared<PasswordField>(); }},
      {"relation", [] { return std::make_shared<RelationField>(); }},
  };
  return registry;
}

}  // namespace kd::core
