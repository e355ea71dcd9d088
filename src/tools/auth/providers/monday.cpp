#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Monday final : public Provider {
 public:
  Monday() {
    SetDisplayName("monday.com");
    SetPKCE(true);
    SetScopes({"me:read"});
    SetAuthURL("https://auth.monday.com/oauth2/authorize");
    SetTokenURL("https://auth.monday.com/oauth2/token");
    SetUserInfoURL("https://api.monday.com/v2");
  }

  // The profile is a GraphQL query.
  Result<std::string> FetchRawUserInfo(const Token& token) const override {
    return FetchProfileDocument(
        *this, token, "POST", UserInfoURL(),
        R"({"query":"query { me { id enabled email is_verified name photo_small } }"})",
        {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    const boost::json::object* me = ObjectAt(*data, {"data", "me"});
    const boost::json::object profile = me ? *me : boost::json::object{};
    if (!IsTrue(profile, {"enabled"})) return Fail("the monday.com user account is not enabled");
    AuthUser user = UserFromToken(token, profile);
    user.Id = IdText(profile, {"id"});
    user.Name = Text(profile, {"name"});
    user.AvatarURL = Text(profile, {"photo_small"});
    if (IsTrue(profile, {"is_verified"})) SetVerifiedEmail(user, Text(profile, {"email"}));
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewMonday() { return std::make_unique<Monday>(); }

}  // namespace kd::auth::providers
