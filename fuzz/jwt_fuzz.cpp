// Token verification: signed and unsigned reading of compact web tokens.
#include <cstdint>
#include <string_view>

#include "tools/security/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)kd::security::ParseJWT(token, "a-signing-key-of-the-fuzz-target");
  (void)kd::security::ParseUnverifiedJWT(token);
  return 0;
}
