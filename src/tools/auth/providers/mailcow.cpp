// A self-hosted mailcow server: every address comes from the settings.
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Mailcow final : public Provider {
 public:
  Mailcow() {
    SetDisplayName("mailcow");
    SetPKCE(true);
    SetScopes({"profile"});
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    // mailcow sends the flag as the number 1 (some versions as the text "1").
    if (IdText(*data, {"active"}) != "1") return Fail("the mailcow user is not active");
    AuthUser user = UserFromToken(token, *data);
    user.Id = IdText(*data, {"id"});
    user.Name = Text(*data, {"full_name"});
    // The user name is the mailbox address; its local part is the name the user goes by.
    user.Username = Text(*data, {"username"});
    user.Username = user.Username.substr(0, user.Username.find('@'));
    user.Email = Text(*data, {"email"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewMailcow() { return std::make_unique<Mailcow>(); }

}  // namespace kd::auth::providers
