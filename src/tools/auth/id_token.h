// OpenID Connect identity tokens: the claims of the JWT a token endpoint hands out as "id_token",
// checked against the client that asked for it and, when a key set is named, verified with the
// provider's RSA key.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::auth {

struct IdTokenCheck {
  std::string ClientId;              // "aud" must be it or a list that contains it
  std::vector<std::string> Issuers;  // "iss" must be one of them; empty: any
  // Where the provider publishes its key set (JWKS); empty: the signature is not checked.
  std::string JWKSURL;
  bool RequireExpiry = false;  // whether a token without "exp" is refused
  // How far the clocks of the provider and of this machine may be apart.
  std::chrono::seconds Leeway{300};
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
};

// The claims of the identity token after the checks: "iat" not ahead of Now beyond the leeway,
// the audience, "exp" (when present or required) not passed beyond the leeway, the issuers when
// given, and the signature when a key set is named. The key is the one of the key set whose
// "kid" the token's header names; only RSA keys are used, with the algorithm the key names
// (RS256, RS384 or RS512), which the token's header must name too.
Result<boost::json::object> ParseIdToken(const ContextPtr& ctx, std::string_view id_token,
                                         const IdTokenCheck& check);

// The leeway of the identity token checks: the whole seconds of the environment variable
// KD_ID_TOKEN_LEEWAY, read once; 300 when it is not set or not a number of seconds.
std::chrono::seconds IdTokenLeeway();

}  // namespace kd::auth
