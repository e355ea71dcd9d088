#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Bitbucket final : public Provider {
 public:
  Bitbucket() {
    SetDisplayName("Bitbucket");
    SetPKCE(false);
    SetScopes({"account"});
    SetAuthURL("https://bitbucket.org/site/oauth2/authorize");
    SetTokenURL("https://bitbucket.org/site/oauth2/access_token");
    SetUserInfoURL("https://api.bitbucket.org/2.0/user");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    if (Text(*data, {"account_status"}) != "active")
      return Fail("the Bitbucket user is not active");
    AuthUser user = UserFromToken(token, *data);
    user.Id = Text(*data, {"uuid"});
    user.Name = Text(*data, {"display_name"});
    user.Username = Text(*data, {"username"});
    user.AvatarURL = Text(*data, {"links", "avatar", "href"});

    // The profile has no address: the primary one is in the user's address list.
    auto emails = FetchJSON(*this, token, UserInfoURL() + "/emails");
    if (!emails) return Fail(emails.error());
    const boost::json::array* values =
        emails->is_object() ? ArrayAt(emails->get_object(), {"values"}) : nullptr;
    for (const boost::json::value& entry : values ? *values : boost::json::array{}) {
      if (!entry.is_object() || !IsTrue(entry.get_object(), {"is_primary"})) continue;
      user.Email = Text(entry.get_object(), {"email"});
      user.EmailVerified = !user.Email.empty() && IsTrue(entry.get_object(), {"is_confirmed"});
      break;
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewBitbucket() { return std::make_unique<Bitbucket>(); }

}  // namespace kd::auth::providers
