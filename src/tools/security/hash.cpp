/*
 * Computes digests, keyed digests and checksums through OpenSSL and a table built at compile time.
 * Digest and HMACSHA256 give raw bytes, which Hex or Base64Encode turns into text. The functions
 * keep no state between calls.
 */
#include "tools/security/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "tools/security/base64.h"

namespace kd::security {
namespace {

std::string Digest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // With a built-in digest and memory for the output this cannot fail.
  EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned char, since a negative char would index kDigits out of bounds.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Entry i is what eight bit steps make of the byte i, so the checksum can take a byte at a time.
// For 128, seven shifts leave 1 and the eighth gives 0xedb88320.
constexpr std::array<uint32_t, 256> kCRC32Table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

std::string S256Challenge(std::string_view text) {
  return Base64Encode(Digest(EVP_sha256(), text), Base64Encoding::kRawURL);
}

std::string MD5(std::string_view text) { return Hex(Digest(EVP_md5(), text)); }

std::string SHA256Hex(std::string_view text) { return Hex(Digest(EVP_sha256(), text)); }

std::string HMACSHA256(std::string_view text, std::string_view secret) {
  static const unsigned char kEmpty = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty view may carry a null pointer, so an empty secret is passed as a valid address with
  // length 0.
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string HS256(std::string_view text, std::string_view secret) {
  return Hex(HMACSHA256(text, secret));
}

// The register starts with all bits set and is inverted at the end, so an empty text gives "0".
std::string CRC32Checksum(std::string_view text) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : text) crc = kCRC32Table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return std::to_string(crc ^ 0xffffffffu);
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // Lengths are compared first, as CRYPTO_memcmp reads a.size() bytes from both.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kd::security
