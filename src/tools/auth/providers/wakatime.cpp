/*
 * Signs users in through WakaTime and maps the current user's profile to an AuthUser. The
 * constructor sets the endpoints; FetchAuthUser fetches the reply and copies the email and photo
 * only when the profile's own flags allow it.
 */
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class WakaTime final : public Provider {
 public:
  WakaTime() {
    SetDisplayName("WakaTime");
    SetPKCE(true);
    SetScopes({"email"});
    SetAuthURL("https://wakatime.com/oauth/authorize");
    SetTokenURL("https://wakatime.com/oauth/token");
    SetUserInfoURL("https://wakatime.com/api/v1/users/current");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    const boost::json::object* found = ObjectAt(*data, {"data"});
    // An empty object stands in when "data" is not found, so the lookups below need no null check.
    const boost::json::object profile = found ? *found : boost::json::object{};
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(profile, {"id"});
    user.Name = Text(profile, {"display_name"});
    user.Username = Text(profile, {"username"});
    // An unconfirmed address is not copied from the profile at all.
    if (IsTrue(profile, {"is_email_confirmed"})) SetVerifiedEmail(user, Text(profile, {"email"}));
    // A photo the user keeps private is not shown to others.
    if (IsTrue(profile, {"photo_public"})) user.AvatarURL = Text(profile, {"photo"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewWakaTime() { return std::make_unique<WakaTime>(); }

}  // namespace kd::auth::providers
