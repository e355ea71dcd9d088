// Instagram's API with Instagram login (business and creator accounts).
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Instagram final : public Provider {
 public:
  Instagram() {
    SetDisplayName("Instagram");
    SetPKCE(true);
    SetScopes({"instagram_business_basic"});
    SetAuthURL("https://www.instagram.com/oauth/authorize");
    SetTokenURL("https://api.instagram.com/oauth/access_token");
    SetUserInfoURL(
        "https://graph.instagram.com/me?fields=id,user_id,username,name,profile_picture_url");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    // The permissions the user granted come with the token only.
    if (const auto* permissions = token.Raw.if_contains("permissions");
        permissions && !data->contains("permissions")) {
      (*data)["permissions"] = *permissions;
    }
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"user_id"});
    if (user.Id.empty()) user.Id = IdText(*data, {"id"});
    user.Username = Text(*data, {"username"});
    user.Name = Text(*data, {"name"});
    user.AvatarURL = Text(*data, {"profile_picture_url"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewInstagram() { return std::make_unique<Instagram>(); }

}  // namespace kd::auth::providers
