// Multipart bodies: the first line is the Content-Type, the rest the body.
#include <cstdint>
#include <string>

#include "tools/http/body.h"
#include "tools/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos) return 0;
  kd::http::StringBody body(input.substr(line + 1));
  kd::http::MultipartLimits limits;
  limits.max_memory = 1 << 16;  // larger parts go to temporary files, as for real requests
  (void)kd::http::ParseMultipartForm(body, input.substr(0, line), limits);
  return 0;
}
