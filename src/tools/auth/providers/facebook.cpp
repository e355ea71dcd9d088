#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Facebook final : public Provider {
 public:
  Facebook() {
    SetDisplayName("Facebook");
    SetPKCE(true);
    SetScopes({"email"});
    SetAuthURL("https://www.facebook.com/v22.0/dialog/oauth");
    SetTokenURL("https://graph.facebook.com/v22.0/oauth/access_token");
    SetUserInfoURL("https://graph.facebook.com/me?fields=id,name,email,picture.type(large)");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"name"});
    user.Email = Text(*data, {"email"});  // the answer does not say whether it was verified
    user.AvatarURL = Text(*data, {"picture", "data", "url"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewFacebook() { return std::make_unique<Facebook>(); }

}  // namespace kd::auth::providers
