/*
 * Turns UTF-8 text into display forms and ASCII identifiers. The display path decodes only the
 * first character and maps it through ToUpper; Sentenize trims, goes through UcFirst and then
 * closes the sentence. The identifier functions work byte by byte, so the bytes of non-ASCII
 * characters are dropped or act as separators. No state is kept between calls.
 */
#include "tools/inflector/inflector.h"

#include <cstdint>

#include "tools/strings/strings.h"

namespace kd::inflector {
namespace {

bool InRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// In blocks where upper and lower case alternate, the lower-case letter is the one of the given
// parity and its upper-case form the code point just before it.
char32_t FromPair(char32_t c, bool lower_is_odd) {
  // With lower_is_odd, 0x101 gives 0x100 and 0x100 stays; without it, 0x13A gives 0x139.
  return (c % 2 == 1) == lower_is_odd ? c - 1 : c;
}

// Simple (one to one) upper-case mapping. A table of the scripts names are usually written in
// keeps the result independent of the process locale.
char32_t ToUpper(char32_t c) {
  if (c < 0x80) return InRange(c, 'a', 'z') ? c - 0x20 : c;
  if (c == 0xB5) return 0x39C;
  // 0xF7 is the division sign, which has no case though it lies among the letters.
  if (InRange(c, 0xE0, 0xFE) && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (InRange(c, 0x100, 0x17F)) {
    // These four do not follow the pairing, so they must be handled before FromPair.
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if (c == 0x138 || c == 0x149) return c;
    bool lower_is_odd = !(InRange(c, 0x139, 0x148) || InRange(c, 0x179, 0x17E));
    return FromPair(c, lower_is_odd);
  }
  // Digraphs come in threes: upper, title and lower case. 0x1C9 is 5 past the start, 5 % 3 is 2,
  // so it gives 0x1C7.
  if (InRange(c, 0x1C4, 0x1CC)) return c - (c - 0x1C4) % 3;
  if (InRange(c, 0x1F1, 0x1F3)) return 0x1F1;
  if (InRange(c, 0x1CD, 0x1DC)) return FromPair(c, false);
  if (InRange(c, 0x1DE, 0x1EF) || InRange(c, 0x1F8, 0x21F) || InRange(c, 0x222, 0x233) ||
      InRange(c, 0x246, 0x24F) || InRange(c, 0x1E00, 0x1E95) || InRange(c, 0x1EA0, 0x1EFF)) {
    return FromPair(c, true);
  }
  // Greek.
  if (c == 0x3C2) return 0x3A3;
  // The final sigma 0x3C2 is caught above because subtracting 0x20 would give 0x3A2, which is no
  // letter.
  if (InRange(c, 0x3B1, 0x3CB)) return c - 0x20;
  if (c == 0x3AC) return 0x386;
  if (InRange(c, 0x3AD, 0x3AF)) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (InRange(c, 0x3CD, 0x3CE)) return c - 0x3F;
  if (InRange(c, 0x3D8, 0x3EF)) return FromPair(c, true);
  // Cyrillic.
  if (InRange(c, 0x430, 0x44F)) return c - 0x20;
  if (InRange(c, 0x450, 0x45F)) return c - 0x50;
  if (InRange(c, 0x460, 0x481) || InRange(c, 0x48A, 0x4BF) || InRange(c, 0x4D0, 0x52F)) {
    return FromPair(c, true);
  }
  if (InRange(c, 0x4C1, 0x4CE)) return FromPair(c, false);
  if (c == 0x4CF) return 0x4C0;
  // Armenian.
  if (InRange(c, 0x561, 0x586)) return c - 0x30;
  return c;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string UcFirst(std::string_view text) {
  if (text.empty()) return "";
  size_t len = 0;
  char32_t first = strings::DecodeRune(text, &len);
  // Text that does not start with a decodable character is returned unchanged.
  if (first == strings::kInvalidRune) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  strings::AppendRune(out, ToUpper(first));
  // Continues after the bytes decoded, not those written: 0x131 takes two bytes, its capital "I"
  // one.
  out.append(text.substr(len));
  return out;
}

std::string Columnify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAsciiAlnum(c) || c == '_' || c == '.' || c == '*' || c == '-' || c == '@' || c == '#') {
      out += c;
    }
  }
  return out;
}

std::string Sentenize(std::string_view text) {
  std::string out = UcFirst(strings::TrimUnicodeSpace(text));
  if (out.empty()) return out;
  // Looking at one byte is enough, since UTF-8 never uses ASCII values inside a longer character.
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string Snakecase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    if (!IsAsciiAlnum(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsAsciiAlnum(text[end])) ++end;
    // Written only between words, so "--a--b" gives "a_b" with no underscore at the ends.
    if (!out.empty()) out += '_';
    for (size_t j = i; j < end; ++j) {
      // A capital starts a new word only after a character that is not one: "A1B" gives "a1_b",
      // but a run of capitals stays whole and "HTTPServer" gives "httpserver".
      if (j > i && IsAsciiUpper(text[j]) && !IsAsciiUpper(text[j - 1])) out += '_';
      out += static_cast<char>(IsAsciiUpper(text[j]) ? text[j] + ('a' - 'A') : text[j]);
    }
    i = end;
  }
  return out;
}

}  // namespace kd::inflector
