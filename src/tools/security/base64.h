// Base64 in the four usual forms: the standard and the URL-safe alphabet, each with or without
// "=" padding. Decoding is strict: characters outside the alphabet (line breaks included), wrong
// padding and non-zero unused bits are errors, so every byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::security {

enum class Base64Encoding {
  kStd,     // "+/" with padding
  kRawStd,  // "+/" without padding
  kURL,     // "-_" with padding
  kRawURL,  // "-_" without padding (JSON web tokens, PKCE)
};

std::string Base64Encode(std::string_view data, Base64Encoding encoding = Base64Encoding::kStd);

Result<std::string> Base64Decode(std::string_view text,
                                 Base64Encoding encoding = Base64Encoding::kStd);

}  // namespace kd::security
