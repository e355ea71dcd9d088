#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Kakao final : public Provider {
 public:
  Kakao() {
    SetDisplayName("Kakao");
    SetPKCE(true);
    SetScopes({"account_email", "profile_nickname", "profile_image"});
    SetAuthURL("https://kauth.kakao.com/oauth/authorize");
    SetTokenURL("https://kauth.kakao.com/oauth/token");
    SetUserInfoURL("https://kapi.kakao.com/v2/user/me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Username = Text(*data, {"kakao_account", "profile", "nickname"});
    user.AvatarURL = Text(*data, {"kakao_account", "profile", "profile_image_url"});
    if (IsTrue(*data, {"kakao_account", "is_email_valid"}) &&
        IsTrue(*data, {"kakao_account", "is_email_verified"})) {
      SetVerifiedEmail(user, Text(*data, {"kakao_account", "email"}));
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewKakao() { return std::make_unique<Kakao>(); }

}  // namespace kd::auth::providers
