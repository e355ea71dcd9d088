#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Strava final : public Provider {
 public:
  Strava() {
    SetDisplayName("Strava");
    SetPKCE(true);
    SetScopes({"profile:read_all"});
    SetAuthURL("https://www.strava.com/oauth/authorize");
    SetTokenURL("https://www.strava.com/api/v3/oauth/token");
    SetUserInfoURL("https://www.strava.com/api/v3/athlete");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    // 0 is what an athlete without an identifier reads as.
    if (const std::string id = IdText(*data, {"id"}); id != "0") user.Id = id;
    user.Name = JoinName(Text(*data, {"firstname"}), Text(*data, {"lastname"}));
    user.Username = Text(*data, {"username"});
    user.AvatarURL = Text(*data, {"profile"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewStrava() { return std::make_unique<Strava>(); }

}  // namespace kd::auth::providers
