#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Discord final : public Provider {
 public:
  Discord() {
    SetDisplayName("Discord");
    SetPKCE(true);
    SetScopes({"identify", "email"});
    SetAuthURL("https://discord.com/api/oauth2/authorize");
    SetTokenURL("https://discord.com/api/oauth2/token");
    SetUserInfoURL("https://discord.com/api/users/@me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Username = Text(*data, {"username"});
    user.Name = user.Username;
    if (const std::string tag = Text(*data, {"discriminator"}); !tag.empty())
      user.Name += "#" + tag;
    // The profile names only the hash of the avatar image; the image lives on the CDN.
    if (const std::string hash = Text(*data, {"avatar"}); !hash.empty() && !user.Id.empty()) {
      user.AvatarURL = "https://cdn.discordapp.com/avatars/" + user.Id + "/" + hash + ".png";
    }
    if (IsTrue(*data, {"verified"})) SetVerifiedEmail(user, Text(*data, {"email"}));
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewDiscord() { return std::make_unique<Discord>(); }

}  // namespace kd::auth::providers
