// CREATE INDEX definitions: parsed, and rebuilt from what was parsed.
#include <cstdint>
#include <string_view>

#include "core/db/db_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = kd::core::ParseIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index.IndexName.empty()) (void)index.Build();
  return 0;
}
