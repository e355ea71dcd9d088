/*
 * Seals small texts with AES-GCM and opens them again, with the key length choosing the AES
 * variant. Encrypt lays nonce, ciphertext and tag out in one buffer and encodes that as Base64;
 * Decrypt decodes it, cuts it at the same offsets and gives the plaintext back once the tag has
 * matched. Both begin with the key check, so a bad key length is reported before other work.
 * LooksSealed judges the text form alone, without a key.
 */
#include "tools/security/encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "tools/security/base64.h"

namespace kd::security {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Failf("invalid key size {}: want 16, 24 or 32 bytes", key.size());
  }
}

unsigned char* Bytes(std::string& s, size_t offset = 0) {
  return reinterpret_cast<unsigned char*>(s.data()) + offset;
}
const unsigned char* Bytes(std::string_view s, size_t offset = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

}  // namespace

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return Fail(cipher.error());
  // The OpenSSL calls take lengths as int, and the limit leaves room for the 28 bytes of nonce and
  // tag.
  if (data.size() > INT_MAX - kNonceSize - kTagSize) return Fail("data too large to encrypt");

  // Five bytes of data make 33 here: nonce at 0, ciphertext at 12, tag at 17. GCM adds no padding,
  // so the ciphertext is as long as the data.
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  if (RAND_bytes(Bytes(sealed), kNonceSize) != 1) return Fail("unable to generate a nonce");

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int final_written = 0;
  // GCM's default IV length is the 12 bytes used here.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, Bytes(key), Bytes(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(sealed, kNonceSize), &written, Bytes(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(sealed, kNonceSize + written), &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          Bytes(sealed, kNonceSize + data.size())) != 1) {
    return Fail("encryption failed");
  }
  return Base64Encode(sealed);
}

bool LooksSealed(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding ends the text and is at most two characters long.
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    if (padding > 0) return false;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  // An empty text seals to 28 bytes, or 40 characters with two "=": 40 / 4 * 3 - 2 = 28 is
  // refused. One byte of data gives 29 and passes.
  return text.size() / 4 * 3 - padding > kNonceSize + kTagSize;
}

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return Fail(cipher.error());
  auto sealed = Base64Decode(text);
  if (!sealed) return Wrap(sealed.error(), "decode ciphertext");
  // Shorter input would make the subtraction for the body length below wrap around.
  if (sealed->size() < kNonceSize + kTagSize) return Fail("ciphertext too short");
  if (sealed->size() > INT_MAX) return Fail("ciphertext too large");

  const std::string_view all(*sealed);
  const std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));
  std::string data(body.size(), '\0');

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int final_written = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which compares it. Until that call succeeds
  // the bytes in data are unauthenticated, so the failure path drops them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, Bytes(key), Bytes(all)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(data), &written, Bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(data, written), &final_written) != 1) {
    return Fail("message authentication failed");
  }
  return data;
}

}  // namespace kd::security
