#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Trakt final : public Provider {
 public:
  Trakt() {
    SetDisplayName("Trakt");
    SetPKCE(true);
    SetAuthURL("https://trakt.tv/oauth/authorize");
    SetTokenURL("https://api.trakt.tv/oauth/token");
    SetUserInfoURL("https://api.trakt.tv/users/settings");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = Text(*data, {"user", "ids", "uuid"});
    user.Username = Text(*data, {"user", "username"});
    user.Name = Text(*data, {"user", "name"});
    user.AvatarURL = Text(*data, {"user", "images", "avatar", "full"});
    return user;
  }

 protected:
  // The API refuses requests that do not name the application and the API version.
  HeaderList RequestHeaders() const override {
    return {{"trakt-api-key", ClientId()}, {"trakt-api-version", "2"}};
  }
};

}  // namespace

std::unique_ptr<Provider> NewTrakt() { return std::make_unique<Trakt>(); }

}  // namespace kd::auth::providers
