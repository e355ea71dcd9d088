// The client secret of a Sign in with Apple client: not a fixed text but a short-lived JWT that
// the client signs with the private key Apple issued for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::auth {

// A JWT signed with ES256 (the raw r||s signature) by the P-256 private key in the PEM text
// (PKCS#8 "PRIVATE KEY" or "EC PRIVATE KEY"; white space around it is ignored). Its header is
// {"alg":"ES256","kid":key_id,"typ":"JWT"}; its claims are "aud" = "https://appleid.apple.com",
// "sub" = the client id, "iss" = the team id, "iat" = now and "exp" = now + duration, in whole
// Unix seconds.
Result<std::string> AppleClientSecret(
    std::string_view client_id, std::string_view team_id, std::string_view key_id,
    std::string_view private_key_pem, std::chrono::seconds duration,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kd::auth
