// The collection import: JSON documents as the import route reads them, imported into the fuzz
// application inside a transaction that is always rolled back, so that every input meets the
// same collections.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_app.h"
#include "tools/types/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = kd::types::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const boost::json::value* list = value.operator->();
  bool delete_missing = false;
  if (value->is_object()) {
    list = value->get_object().if_contains("collections");
    if (const auto* flag = value->get_object().if_contains("deleteMissing")) {
      delete_missing = flag->is_bool() && flag->get_bool();
    }
  }
  if (list == nullptr || !list->is_array()) return 0;
  std::vector<boost::json::object> items;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return 0;
    items.push_back(item.get_object());
  }
  (void)kd::fuzz::FuzzApp().RunInTransaction([&](const kd::core::App& tx) -> kd::Result<> {
    (void)tx.ImportCollections(items, delete_missing);
    return kd::Fail("rolled back");
  });
  return 0;
}
