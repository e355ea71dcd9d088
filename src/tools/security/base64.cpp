/*
 * Converts between bytes and base64 text in the standard or URL alphabet, padded or not. Both
 * directions move groups of three bytes and four characters through a 24-bit integer and finish a
 * shorter tail separately. Decoding is strict: a bad length, a character outside the chosen
 * alphabet or nonzero leftover bits fail without partial output.
 */
#include "tools/security/base64.h"

#include <array>
#include <cstdint>

namespace kd::security {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The unsigned cast matters where char is signed: bytes above 127 would become negative
    // indexes.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr auto kStdReverse = ReverseTable(kStdAlphabet);
constexpr auto kURLReverse = ReverseTable(kURLAlphabet);

bool IsURL(Base64Encoding e) { return e == Base64Encoding::kURL || e == Base64Encoding::kRawURL; }
bool IsPadded(Base64Encoding e) { return e == Base64Encoding::kStd || e == Base64Encoding::kURL; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Encoding encoding) {
  const std::string_view alphabet = IsURL(encoding) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups, the padded size: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(data[i]) << 16 |
                       static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t n = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  // One leftover byte makes two characters and "==", two make three and "=". "M" (0x4D) becomes
  // "TQ==".
  if (IsPadded(encoding)) out.append(3 - rest, '=');
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding) {
  const auto& reverse = IsURL(encoding) ? kURLReverse : kStdReverse;
  if (IsPadded(encoding)) {
    if (text.size() % 4 != 0) return Failf("invalid base64 data: length {}", text.size());
    size_t padding = 0;
    // Strips at most two signs. In "A===" the third stays and is rejected below as an invalid
    // character.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
      ++padding;
    }
    text.remove_suffix(padding);
  }
  // A lone trailing character carries only 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return Failf("invalid base64 data: length {}", text.size());

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = reverse[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return Failf("invalid base64 data at byte {}", i);
    bits = bits << 6 | v;
    if (++count == 4) {
      out += static_cast<char>(bits >> 16 & 0xff);
      out += static_cast<char>(bits >> 8 & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters hold 12 bits, 4 more than the byte needs. These must be zero, so "TQ" decodes
    // to 0x4D while "TR" fails.
    if (bits & 0xf) return Failf("invalid base64 data at byte {}", text.size() - 1);
    out += static_cast<char>(bits >> 4 & 0xff);
  } else if (count == 3) {
    // Three characters hold 18 bits for two bytes, which leaves 2 bits that must be zero.
    if (bits & 0x3) return Failf("invalid base64 data at byte {}", text.size() - 1);
    out += static_cast<char>(bits >> 10 & 0xff);
    out += static_cast<char>(bits >> 2 & 0xff);
  }
  return out;
}

}  // namespace kd::security
