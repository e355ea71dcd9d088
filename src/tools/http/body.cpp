/*
 * Drains a reader into memory up to a limit, and serves a held string as a body.
 */
#include "tools/http/body.h"

#include <algorithm>
#include <cstring>

namespace kd::http {

Result<std::string> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  char buffer[16384];
  while (true) {
    auto n = reader.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending: exactly limit bytes pass, one more fails.
    if (out.size() + *n > limit) return Fail("http: body too large");
    out.append(buffer, *n);
  }
}

Result<size_t> StringBody::Read(char* buffer, size_t size) {
  // Becomes 0 once offset_ reaches the end, the end-of-data signal.
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace kd::http
