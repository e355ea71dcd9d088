// Symmetric encryption of small secrets (settings values) with AES-GCM.
//
// The key's bytes are the AES key as they are (16, 24 or 32 bytes for AES-128, -192 or -256; no
// key derivation), so the key must itself be random. Each call draws a fresh 12-byte nonce. The
// text form is standard padded Base64 of nonce || ciphertext || 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::security {

Result<std::string> Encrypt(std::string_view data, std::string_view key);

// Whether the text has the form Encrypt gives a non-empty text: padded standard Base64 of at least
// the nonce, one byte and the tag. Text of another form was never sealed.
bool LooksSealed(std::string_view text);

// Fails on a bad key length, bad Base64, a text too short to hold nonce and tag, and on any
// authentication failure (wrong key, altered text); no partial plaintext is ever returned.
Result<std::string> Decrypt(std::string_view text, std::string_view key);

}  // namespace kd::security
