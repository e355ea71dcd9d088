#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Gitea final : public Provider {
 public:
  Gitea() {
    SetDisplayName("Gitea");
    SetPKCE(true);
    SetScopes({"read:user", "user:email"});
    SetAuthURL("https://gitea.com/login/oauth/authorize");
    SetTokenURL("https://gitea.com/login/oauth/access_token");
    SetUserInfoURL("https://gitea.com/api/v1/user");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"full_name"});
    user.Username = Text(*data, {"login"});
    user.Email = Text(*data, {"email"});
    user.AvatarURL = Text(*data, {"avatar_url"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewGitea() { return std::make_unique<Gitea>(); }

}  // namespace kd::auth::providers
