/*
 * Sets up Twitch sign-in and turns the Helix users reply into an AuthUser. The constructor stores
 * the endpoints and scope that the base class works with; FetchAuthUser then passes itself to
 * FetchUserData and reads the profile out of the reply. The class is local to this source, so
 * NewTwitch is the way to get one.
 */
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Twitch final : public Provider {
 public:
  Twitch() {
    SetDisplayName("Twitch");
    SetPKCE(true);
    SetScopes({"user:read:email"});
    SetAuthURL("https://id.twitch.tv/oauth2/authorize");
    SetTokenURL("https://id.twitch.tv/oauth2/token");
    SetUserInfoURL("https://api.twitch.tv/helix/users");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    // Without a query the list holds exactly the token's user.
    const boost::json::array* entries = ArrayAt(*data, {"data"});
    // The null and empty tests must come before front(), which needs an element to refer to.
    if (!entries || entries->empty() || !entries->front().is_object()) {
      return Fail("Failed to fetch AuthUser data");
    }
    const boost::json::object& profile = entries->front().get_object();
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(profile, {"id"});
    user.Name = Text(profile, {"display_name"});
    user.Username = Text(profile, {"login"});
    user.Email = Text(profile, {"email"});
    user.AvatarURL = Text(profile, {"profile_image_url"});
    return user;
  }

 protected:
  // Helix rejects a bearer token that comes without the id of the client it was issued to.
  HeaderList RequestHeaders() const override { return {{"Client-Id", ClientId()}}; }
};

}  // namespace

std::unique_ptr<Provider> NewTwitch() { return std::make_unique<Twitch>(); }

}  // namespace kd::auth::providers
