#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

namespace json = boost::json;

class GitHub final : public Provider {
 public:
  GitHub() {
    SetDisplayName("GitHub");
    SetPKCE(true);
    SetScopes({"read:user", "user:email"});
    SetAuthURL("https://github.com/login/oauth/authorize");
    SetTokenURL("https://github.com/login/oauth/access_token");
    SetUserInfoURL("https://api.github.com/user");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"name"});
    user.Username = Text(*data, {"login"});
    user.Email = Text(*data, {"email"});
    user.AvatarURL = Text(*data, {"avatar_url"});

    // Only the address list says which addresses are verified; it also has the primary address
    // of a user whose profile shows none.
    auto emails = FetchJSON(*this, token, UserInfoURL() + "/emails");
    if (!emails) return Fail(emails.error());
    for (const json::value& entry : emails->is_array() ? emails->get_array() : json::array{}) {
      if (!entry.is_object()) continue;
      const json::object& one = entry.get_object();
      const std::string email = Text(one, {"email"});
      const bool verified = IsTrue(one, {"verified"});
      if (user.Email.empty() && verified && IsTrue(one, {"primary"})) user.Email = email;
      if (!email.empty() && email == user.Email && verified) {
        user.EmailVerified = true;
        break;
      }
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewGitHub() { return std::make_unique<GitHub>(); }

}  // namespace kd::auth::providers
