/*
 * Signs users in through Yandex and maps its flat profile reply to an AuthUser. The constructor
 * sets the endpoints and scopes; FetchAuthUser reads the fields from the top level of the reply
 * and builds the avatar address itself.
 */
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Yandex final : public Provider {
 public:
  Yandex() {
    SetDisplayName("Yandex");
    SetPKCE(true);
    SetScopes({"login:email", "login:avatar", "login:info"});
    SetAuthURL("https://oauth.yandex.com/authorize");
    SetTokenURL("https://oauth.yandex.com/token");
    SetUserInfoURL("https://login.yandex.ru/info?format=json");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"real_name"});
    user.Username = Text(*data, {"login"});
    user.Email = Text(*data, {"default_email"});
    // The profile names the avatar only; the image is served in fixed sizes.
    if (const std::string avatar = Text(*data, {"default_avatar_id"});
        !avatar.empty() && !IsTrue(*data, {"is_avatar_empty"})) {
      // The id goes in as a path segment: "12/ab" gives get-yapic/12/ab/islands-200. With an empty
      // id or is_avatar_empty set, this assignment is skipped.
      user.AvatarURL = "https://avatars.yandex.net/get-yapic/" + avatar + "/islands-200";
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewYandex() { return std::make_unique<Yandex>(); }

}  // namespace kd::auth::providers
