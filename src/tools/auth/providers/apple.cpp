// Sign in with Apple: the user is read from the identity token, verified with Apple's keys.
#include <boost/json/parse.hpp>
#include <optional>

#include "tools/auth/id_token.h"
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

namespace json = boost::json;

// The user Apple adds beside the token on the first consent only ({"name":{"firstName",
// "lastName"},"email"}), as a JSON text or an object; nothing when there is none.
std::optional<json::object> FirstConsentUser(const json::object& token_answer) {
  const json::value* user = token_answer.if_contains("user");
  if (!user) return std::nullopt;
  if (user->is_object()) return user->get_object();
  if (!user->is_string()) return std::nullopt;
  boost::system::error_code ec;
  json::value parsed = json::parse(user->get_string(), ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

class Apple final : public Provider {
 public:
  Apple() {
    SetDisplayName("Apple");
    SetPKCE(true);
    SetScopes({"name", "email"});
    SetAuthURL("https://appleid.apple.com/auth/authorize");
    SetTokenURL("https://appleid.apple.com/auth/token");
    // Apple has no profile endpoint: the user comes in the identity token, and this is the key
    // set that signs it.
    SetUserInfoURL("https://appleid.apple.com/auth/keys");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    IdTokenCheck check;
    check.ClientId = ClientId();
    check.Issuers = {"https://appleid.apple.com"};
    check.JWKSURL = UserInfoURL();
    check.RequireExpiry = true;
    check.Leeway = IdTokenLeeway();
    auto claims = ParseIdToken(Context(), Text(token.Raw, {"id_token"}), check);
    if (!claims) return Fail(claims.error());
    if (auto first_consent = FirstConsentUser(token.Raw))
      (*claims)["user"] = std::move(*first_consent);

    AuthUser user = UserFromToken(token, *claims);
    user.Id = Text(*claims, {"sub"});
    user.Name = Text(*claims, {"name"});
    if (user.Name.empty()) {
      user.Name = JoinName(Text(*claims, {"user", "name", "firstName"}),
                           Text(*claims, {"user", "name", "lastName"}));
    }
    if (IsTrue(*claims, {"email_verified"})) SetVerifiedEmail(user, Text(*claims, {"email"}));
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewApple() { return std::make_unique<Apple>(); }

}  // namespace kd::auth::providers
