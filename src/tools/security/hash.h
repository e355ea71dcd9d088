// Digests and checksums of text, and a constant-time comparison.
#pragma once

#include <string>
#include <string_view>

namespace kd::security {

// SHA-256 in URL-safe Base64 without padding: the PKCE "S256" code challenge of a verifier.
std::string S256Challenge(std::string_view text);

// Lower-case hexadecimal MD5 digest (identifiers and checksums only, never secrets).
std::string MD5(std::string_view text);

// Lower-case hexadecimal SHA-256 digest.
std::string SHA256Hex(std::string_view text);

// The raw 32 bytes of HMAC-SHA256 of the text with the secret's bytes as the key.
std::string HMACSHA256(std::string_view text, std::string_view secret);

// Lower-case hexadecimal HMAC-SHA256 of the text with the secret's bytes as the key.
std::string HS256(std::string_view text, std::string_view secret);

// CRC-32 (IEEE) of the text as a decimal number, used to derive stable identifiers.
std::string CRC32Checksum(std::string_view text);

// Whether both texts are equal, in a time that does not depend on where they differ (only on
// their lengths): for comparing secrets and signatures.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace kd::security
