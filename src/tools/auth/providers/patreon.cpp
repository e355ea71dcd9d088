#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Patreon final : public Provider {
 public:
  Patreon() {
    SetDisplayName("Patreon");
    SetPKCE(true);
    SetScopes({"identity", "identity[email]"});
    SetAuthURL("https://www.patreon.com/oauth2/authorize");
    SetTokenURL("https://www.patreon.com/api/oauth2/token");
    // Attributes are sent only when asked for ("fields[user]").
    SetUserInfoURL(
        "https://www.patreon.com/api/oauth2/v2/identity"
        "?fields%5Buser%5D=full_name,email,vanity,image_url,is_email_verified");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"data", "id"});
    user.Username = Text(*data, {"data", "attributes", "vanity"});
    user.Name = Text(*data, {"data", "attributes", "full_name"});
    user.AvatarURL = Text(*data, {"data", "attributes", "image_url"});
    if (IsTrue(*data, {"data", "attributes", "is_email_verified"})) {
      SetVerifiedEmail(user, Text(*data, {"data", "attributes", "email"}));
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewPatreon() { return std::make_unique<Patreon>(); }

}  // namespace kd::auth::providers
