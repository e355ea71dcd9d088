#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Google final : public Provider {
 public:
  Google() {
    SetDisplayName("Google");
    SetPKCE(true);
    SetScopes({"https://www.googleapis.com/auth/userinfo.profile",
               "https://www.googleapis.com/auth/userinfo.email"});
    SetAuthURL("https://accounts.google.com/o/oauth2/v2/auth");
    SetTokenURL("https://oauth2.googleapis.com/token");
    SetUserInfoURL("https://www.googleapis.com/oauth2/v3/userinfo");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = Text(*data, {"sub"});
    user.Name = Text(*data, {"name"});
    user.AvatarURL = Text(*data, {"picture"});
    if (IsTrue(*data, {"email_verified"})) SetVerifiedEmail(user, Text(*data, {"email"}));
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewGoogle() { return std::make_unique<Google>(); }

}  // namespace kd::auth::providers
