// A generic OpenID Connect provider: every address comes from the settings. The user is read
// from the user-info endpoint when one is set, else from the identity token.
#include "tools/auth/id_token.h"
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

namespace json = boost::json;

// The "issuers" setting: a list of texts (or a single text).
std::vector<std::string> Issuers(const json::object& extra) {
  std::vector<std::string> issuers;
  const json::value* setting = extra.if_contains("issuers");
  if (!setting) return issuers;
  if (setting->is_string()) issuers.emplace_back(setting->get_string());
  if (!setting->is_array()) return issuers;
  for (const json::value& one : setting->get_array()) {
    if (one.is_string()) issuers.emplace_back(one.get_string());
  }
  return issuers;
}

class OIDC final : public Provider {
 public:
  OIDC() {
    SetDisplayName("OIDC");
    SetPKCE(true);
    SetScopes({"openid", "email", "profile"});
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto claims = UserInfoURL().empty() ? IdTokenClaims(token) : FetchUserData(*this, token);
    if (!claims) return Fail(claims.error());
    AuthUser user = UserFromToken(token, *claims);
    user.Id = IdText(*claims, {"sub"});
    user.Name = Text(*claims, {"name"});
    user.Username = Text(*claims, {"preferred_username"});
    user.AvatarURL = Text(*claims, {"picture"});
    if (IsTrue(*claims, {"email_verified"})) SetVerifiedEmail(user, Text(*claims, {"email"}));
    return user;
  }

 private:
  // The signature is checked only when the settings name the provider's key set ("jwksURL"):
  // the token came straight from the token endpoint over the provider's own connection.
  Result<json::object> IdTokenClaims(const Token& token) const {
    IdTokenCheck check;
    check.ClientId = ClientId();
    check.Issuers = Issuers(Extra());
    check.JWKSURL = Text(Extra(), {"jwksURL"});
    check.Leeway = IdTokenLeeway();
    return ParseIdToken(Context(), Text(token.Raw, {"id_token"}), check);
  }
};

}  // namespace

std::unique_ptr<Provider> NewOIDC() { return std::make_unique<OIDC>(); }

}  // namespace kd::auth::providers
