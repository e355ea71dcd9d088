#include "tools/types/quote.h"

#include <fmt/core.h>

#include <cstdint>

namespace kd::types {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at the start of s; an invalid or truncated sequence (overlong forms,
// surrogates and values above U+10FFFF included) gives kInvalid with a width of 1.
char32_t DecodeRune(std::string_view s, size_t* width) {
  auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t rune;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < n) return kInvalid;
  for (size_t i = 1; i < n; ++i) {
    uint8_t b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  *width = n;
  return rune;
}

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
    char32_t r = DecodeRune(text, &width);
    if (r == kInvalid) {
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
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace kd::types
