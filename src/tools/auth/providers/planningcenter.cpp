#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class PlanningCenter final : public Provider {
 public:
  PlanningCenter() {
    SetDisplayName("Planning Center");
    SetPKCE(true);
    SetScopes({"people"});
    SetAuthURL("https://api.planningcenteronline.com/oauth/authorize");
    SetTokenURL("https://api.planningcenteronline.com/oauth/token");
    SetUserInfoURL("https://api.planningcenteronline.com/people/v2/me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    if (Text(*data, {"data", "attributes", "status"}) != "active") {
      return Fail("the user is not active");
    }
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"data", "id"});
    user.Name = Text(*data, {"data", "attributes", "name"});
    user.AvatarURL = Text(*data, {"data", "attributes", "avatar"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewPlanningCenter() { return std::make_unique<PlanningCenter>(); }

}  // namespace kd::auth::providers
