// JSON documents as the body binder and the collection import read them.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

#include "core/collections/collection.h"
#include "tools/types/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = kd::types::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (value->is_object()) (void)kd::core::CollectionFromJSON(value->get_object());
  if (value->is_array()) {
    for (const auto& item : value->get_array()) {
      if (item.is_object()) (void)kd::core::CollectionFromJSON(item.get_object());
    }
  }
  return 0;
}
