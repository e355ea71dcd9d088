/*
 * Renders text as a double-quoted literal for messages, one decoded code point at a time. Each
 * step takes the first form that fits: a byte escape for invalid UTF-8, a backslash before a quote
 * or backslash, the original bytes, or a named or numeric escape. IsPrintable decides between the
 * last two.
 */
#include "tools/types/quote.h"

#include <fmt/core.h>

#include <cstdint>

#include "tools/strings/strings.h"

namespace kd::types {
namespace {

// Whether a code point shows as itself. Without the full Unicode tables this rejects the
// categories that matter in messages: controls, format characters, separators other than the
// ASCII space, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 ||
      r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {
    return false;
  }
  // The mask catches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    size_t width;
    char32_t r = strings::DecodeRune(text, &width);
    if (r == strings::kInvalidRune) {
      // Shows the byte itself, so a stray 0xff reads as \xff.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    // The loop relies on DecodeRune reporting a width of at least one for non-empty text.
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace kd::types
