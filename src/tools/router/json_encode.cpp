/*
 * Serialises JSON values for responses and rewrites the characters an HTML or script parser could
 * react to as JSON escapes. The rewrite works on finished text, so text that was serialised
 * elsewhere can take the same path.
 */
#include "tools/router/json_encode.h"

#include <cstring>
#include <string_view>

#include "tools/types/json_text.h"

namespace kd::router {

void EscapeHTMLSensitive(std::string& out, size_t from) {
  size_t i = from;
  // Moves the shared index i to the first character to escape, so the copy below starts there.
  auto next = [&]() -> size_t {
    for (; i < out.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(out[i]);
      if (c == '<' || c == '>' || c == '&') return i;
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9.
      if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(out[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
        return i;
      }
    }
    return std::string::npos;
  };
  if (next() == std::string::npos) return;  // the common case: nothing to change
  std::string escaped(out, 0, i);
  for (; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    switch (c) {
      case '<':
        escaped += "\\u003c";
        continue;
      case '>':
        escaped += "\\u003e";
        continue;
      case '&':
        escaped += "\\u0026";
        continue;
      default:
        break;
    }
    if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      escaped += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own step passes the third.
      i += 2;
      continue;
    }
    escaped += static_cast<char>(c);
  }
  out.swap(escaped);
}

void AppendJSON(std::string& out, const boost::json::value& value) {
  // Text already in out before this call stays untouched.
  const size_t from = out.size();
  types::AppendJSON(out, value);
  EscapeHTMLSensitive(out, from);
}

}  // namespace kd::router
