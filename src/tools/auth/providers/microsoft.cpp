#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Microsoft final : public Provider {
 public:
  Microsoft() {
    SetDisplayName("Microsoft");
    SetPKCE(true);
    SetScopes({"User.Read"});
    // The "common" tenant: work, school and personal accounts alike.
    SetAuthURL("https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    SetTokenURL("https://login.microsoftonline.com/common/oauth2/v2.0/token");
    SetUserInfoURL("https://graph.microsoft.com/v1.0/me");
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"displayName"});
    // Never verified: on the multi-tenant endpoint any tenant's admin may set any address.
    user.Email = Text(*data, {"mail"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewMicrosoft() { return std::make_unique<Microsoft>(); }

}  // namespace kd::auth::providers
