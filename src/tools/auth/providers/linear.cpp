#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Linear final : public Provider {
 public:
  Linear() {
    SetDisplayName("Linear");
    SetPKCE(false);
    SetScopes({"read"});
    SetAuthURL("https://linear.app/oauth/authorize");
    SetTokenURL("https://api.linear.app/oauth/token");
    SetUserInfoURL("https://api.linear.app/graphql");
  }

  // The profile is a GraphQL query.
  Result<std::string> FetchRawUserInfo(const Token& token) const override {
    return FetchProfileDocument(
        *this, token, "POST", UserInfoURL(),
        R"({"query":"query Me { viewer { id displayName name email avatarUrl active } }"})",
        {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    const boost::json::object* viewer = ObjectAt(*data, {"data", "viewer"});
    const boost::json::object profile = viewer ? *viewer : boost::json::object{};
    if (!IsTrue(profile, {"active"})) return Fail("the Linear user account is not active");
    AuthUser user = UserFromToken(token, profile);
    user.Id = IdText(profile, {"id"});
    user.Name = Text(profile, {"name"});
    user.Username = Text(profile, {"displayName"});
    user.Email = Text(profile, {"email"});
    user.AvatarURL = Text(profile, {"avatarUrl"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewLinear() { return std::make_unique<Linear>(); }

}  // namespace kd::auth::providers
