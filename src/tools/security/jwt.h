// JSON web tokens signed with HMAC-SHA256 ("HS256"), in the compact form
// base64url(header) "." base64url(claims) "." base64url(signature), without padding.
//
// Only HS256 is ever accepted when verifying: a token naming any other algorithm ("none", other
// HMAC sizes, public-key algorithms) is refused before its claims are read, so the algorithm can
// never be chosen by whoever made the token. The time claims "exp", "nbf" and "iat" are numeric
// dates in Unix seconds (integer or fractional; the fraction is dropped).
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::security {

// What ParseJWT returns for a token that decodes but does not verify (algorithm, signature, time
// claims): the text is "unable to parse token"; compare with Is().
const Error& ErrInvalidToken();

// Signs a token. Its claims are "exp" = now + duration in whole Unix seconds, then every entry of
// the payload (a payload "exp" replaces the computed one). An empty key is refused: anybody could
// forge a token signed with it.
Result<std::string> NewJWT(
    const boost::json::object& payload, std::string_view signing_key, std::chrono::seconds duration,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Verifies a token with the key and returns its claims. Fails with ErrInvalidToken() when the
// algorithm is not HS256, the signature does not match, "exp" is missing, not a number or has
// passed, "nbf" lies ahead (when present), or the key is empty; "iat" is not checked. Malformed tokens (segments,
// Base64, JSON, claims that are not an object) fail with a "token is malformed: ..." error.
Result<boost::json::object> ParseJWT(
    std::string_view token, std::string_view verification_key,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct UnverifiedClaims {
  boost::json::object claims;
  // Why the time claims do not hold ("exp" missing or passed, "nbf" or "iat" ahead), if they do
  // not.
  std::optional<Error> error;
};

// Decodes a token WITHOUT checking its signature, for reading claims (which record, which key)
// before the verifying key is known; never trust the claims before ParseJWT has accepted the
// token. The time claims are checked and the outcome returned beside the claims. A token that
// cannot be decoded at all fails.
Result<UnverifiedClaims> ParseUnverifiedJWT(
    std::string_view token,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kd::security
