// The registry of field types.
#include "core/field.h"

namespace kd::core {

const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields() {
  static const std::map<std::string, FieldFactoryFunc, std::less<>> registry = {};
  return registry;
}

}  // namespace kd::core
