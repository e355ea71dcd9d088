#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class GitLab final : public Provider {
 public:
  GitLab() {
    SetDisplayName("GitLab");
    SetPKCE(true);
    SetScopes({"read_user"});
    SetAuthURL("https://gitlab.com/oauth/authorize");
    SetTokenURL("https://gitlab.com/oauth/token");
    SetUserInfoURL("https://gitlab.com/api/v4/user");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"name"});
    user.Username = Text(*data, {"username"});
    user.Email = Text(*data, {"email"});
    user.AvatarURL = Text(*data, {"avatar_url"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewGitLab() { return std::make_unique<GitLab>(); }

}  // namespace kd::auth::providers
