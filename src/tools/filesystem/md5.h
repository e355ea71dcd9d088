// MD5 over data that arrives in pieces: the digest objects keep of their content.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::filesystem {

class MD5Hasher {
 public:
  MD5Hasher();
  ~MD5Hasher();
  MD5Hasher(MD5Hasher&&) noexcept;
  MD5Hasher& operator=(MD5Hasher&&) noexcept;

  void Update(std::string_view data);
  // The raw 16 bytes of what was added so far (the hasher can go on); fails only when the
  // crypto library offers no MD5 (a FIPS-only set-up).
  Result<std::string> Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Upper-case hexadecimal of raw bytes.
std::string UpperHex(std::string_view bytes);

}  // namespace kd::filesystem
