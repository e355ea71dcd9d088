#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Spotify final : public Provider {
 public:
  Spotify() {
    SetDisplayName("Spotify");
    SetPKCE(true);
    SetScopes({"user-read-private"});
    SetAuthURL("https://accounts.spotify.com/authorize");
    SetTokenURL("https://accounts.spotify.com/api/token");
    SetUserInfoURL("https://api.spotify.com/v1/me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"display_name"});
    // No address: reading it needs a scope of its own, and the answer never says it is verified.
    if (const boost::json::array* images = ArrayAt(*data, {"images"});
        images && !images->empty() && images->front().is_object()) {
      user.AvatarURL = Text(images->front().get_object(), {"url"});
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewSpotify() { return std::make_unique<Spotify>(); }

}  // namespace kd::auth::providers
