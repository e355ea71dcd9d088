/*
 * Signs users in through VK and builds the AuthUser from two sources: the users.get reply gives
 * the profile, the token response the email. FetchAuthUser fails when the fetch fails or when
 * "response" has no object as its first entry.
 */
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class VK final : public Provider {
 public:
  VK() {
    SetDisplayName("ВКонтакте");
    SetPKCE(false);
    SetScopes({"email"});
    SetAuthURL("https://oauth.vk.com/authorize");
    SetTokenURL("https://oauth.vk.com/access_token");
    // VK requires the API version in "v", and returns photo_max and screen_name only when "fields"
    // names them. With no user ids given, users.get describes the token's owner.
    SetUserInfoURL("https://api.vk.com/method/users.get?fields=photo_max,screen_name&v=5.199");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    const boost::json::array* entries = ArrayAt(*data, {"response"});
    if (!entries || entries->empty() || !entries->front().is_object()) {
      return Fail("missing response entry");
    }
    const boost::json::object& profile = entries->front().get_object();
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(profile, {"id"});
    user.Name = JoinName(Text(profile, {"first_name"}), Text(profile, {"last_name"}));
    user.Username = Text(profile, {"screen_name"});
    user.AvatarURL = Text(profile, {"photo_max"});
    // The address comes with the token only, and without a word on its verification.
    user.Email = Text(token.Raw, {"email"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewVK() { return std::make_unique<VK>(); }

}  // namespace kd::auth::providers
