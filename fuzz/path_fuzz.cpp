// Path segments and query strings as the router decodes them.
#include <cstdint>
#include <string_view>

#include "tools/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kd::http::UnescapePathSegment(text);
  (void)kd::http::ParseQuery(text);
  return 0;
}
