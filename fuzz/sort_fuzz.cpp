// Sort expressions and their ORDER BY terms.
#include <cstdint>
#include <string>

#include "search/simple_field_resolver.h"
#include "search/sort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kd::search::SimpleFieldResolver resolver({R"(^[\w\.\:@]+$)"});
  const std::string text(reinterpret_cast<const char*>(data), size);
  // An error from one term is dropped, so the terms after it are still built against the same
  // resolver.
  for (const auto& field : kd::search::ParseSortFromString(text)) (void)field.BuildExpr(resolver);
  return 0;
}
