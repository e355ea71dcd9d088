#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"
#include "tools/validation/validation.h"

namespace kd::auth::providers {
namespace {

namespace json = boost::json;

bool HasScope(const json::object& entry, std::string_view scope) {
  const json::array* scopes = ArrayAt(entry, {"scope"});
  if (!scopes) return false;
  return std::any_of(scopes->begin(), scopes->end(), [scope](const json::value& one) {
    return one.is_string() && one.get_string() == scope;
  });
}

class Gitee final : public Provider {
 public:
  Gitee() {
    SetDisplayName("Gitee");
    SetPKCE(true);
    SetScopes({"user_info", "emails"});
    SetAuthURL("https://gitee.com/oauth/authorize");
    SetTokenURL("https://gitee.com/oauth/token");
    SetUserInfoURL("https://gitee.com/api/v5/user");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"name"});
    user.Username = Text(*data, {"login"});
    user.AvatarURL = Text(*data, {"avatar_url"});

    // The profile's address is the public one, which is often empty or a placeholder; the
    // confirmed primary address of the address list (next to the profile) is the user's own.
    if (const std::string email = Text(*data, {"email"}); validation::IsEmail(email)) {
      user.Email = email;
      return user;
    }
    auto emails = FetchJSON(*this, token, SiblingURL(UserInfoURL(), "emails"));
    if (!emails) return Fail(emails.error());
    for (const json::value& entry : emails->is_array() ? emails->get_array() : json::array{}) {
      if (!entry.is_object()) continue;
      const json::object& one = entry.get_object();
      if (Text(one, {"state"}) != "confirmed" || !HasScope(one, "primary")) continue;
      SetVerifiedEmail(user, Text(one, {"email"}));
      break;
    }
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewGitee() { return std::make_unique<Gitee>(); }

}  // namespace kd::auth::providers
