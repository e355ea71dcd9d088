#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class LiveChat final : public Provider {
 public:
  LiveChat() {
    SetDisplayName("LiveChat");
    SetPKCE(true);
    SetAuthURL("https://accounts.livechat.com/");
    SetTokenURL("https://accounts.livechat.com/v2/token");
    SetUserInfoURL("https://accounts.livechat.com/v2/accounts/me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"account_id"});
    user.Name = Text(*data, {"name"});
    user.AvatarURL = Text(*data, {"avatar_url"});
    if (IsTrue(*data, {"email_verified"})) SetVerifiedEmail(user, Text(*data, {"email"}));
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewLiveChat() { return std::make_unique<LiveChat>(); }

}  // namespace kd::auth::providers
