// Text helpers shared across the code: ASCII case folding (names of tables, columns, collections
// and SQL keywords are ASCII), UTF-8 decoding, Unicode white space and code point counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::strings {

// ---- ASCII case

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string ToLowerASCII(std::string_view text);
std::string ToUpperASCII(std::string_view text);
void ToLowerASCIIInPlace(std::string& text);

// Equal when ASCII letters are compared without their case; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether text starts with prefix, ASCII letters compared without their case.
bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix);

// Hash and equality for unordered containers keyed without ASCII letter case; both accept any
// string-like key, so a lookup neither copies nor lower-cases its argument.
struct FoldHashASCII {
  using is_transparent = void;
  size_t operator()(std::string_view text) const;
};
struct FoldEqualASCII {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return EqualFoldASCII(a, b); }
};

// ---- UTF-8

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// The code point that starts text (which must not be empty) and its length in bytes. A sequence
// that is malformed, truncated, overlong, a surrogate or beyond U+10FFFF decodes as kInvalidRune
// with a length of 1, so callers step over one byte and keep it as it is.
char32_t DecodeRune(std::string_view text, size_t* length);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// Number of code points: every byte that does not continue a sequence counts as one.
int64_t CountCodePoints(std::string_view text);

// Unicode white space (the White_Space property, but for U+180E).
bool IsUnicodeSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Every byte as "%XX" (upper-case hex) but ASCII letters, digits and the bytes in kept; with
// space_as_plus, a space as "+".
std::string PercentEncode(std::string_view text, std::string_view kept, bool space_as_plus = false);
// Text escaped for a URL query: letters, digits and "-_.~" kept, a space as "+", every other
// byte as "%XX".
std::string QueryEscape(std::string_view text);
// The reverse: "+" as a space, "%XX" decoded; a "%" that starts no escape is kept as it is.
std::string QueryUnescape(std::string_view text);

}  // namespace kd::strings
