/*
 * Feeds data piece by piece into one OpenSSL MD5 context behind a sticky ok flag, so a failure in
 * set-up or in an update surfaces only when the digest is asked for.
 */
#include "tools/filesystem/md5.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <iterator>

namespace kd::filesystem {

struct MD5Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

MD5Hasher::MD5Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) == 1;
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to destroy it.
MD5Hasher::~MD5Hasher() = default;
MD5Hasher::MD5Hasher(MD5Hasher&&) noexcept = default;
MD5Hasher& MD5Hasher::operator=(MD5Hasher&&) noexcept = default;

void MD5Hasher::Update(std::string_view data) {
  if (state_->ok && !data.empty()) {
    state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
  }
}

Result<std::string> MD5Hasher::Digest() const {
  if (!state_->ok) return Fail("md5: the digest is not available");
  // Finalising ends a context, so a copy is finished instead and state_ can take further updates.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    return Fail("md5: cannot finish the digest");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string UpperHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up positive; 0x0A keeps its leading zero as "0A".
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", c);
  return out;
}

}  // namespace kd::filesystem
