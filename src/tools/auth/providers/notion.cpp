// Notion: the token is a bot's, and the signed-in user is the bot's owner.
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Notion final : public Provider {
 public:
  Notion() {
    SetDisplayName("Notion");
    SetPKCE(true);
    SetAuthURL("https://api.notion.com/v1/oauth/authorize?owner=user");
    SetTokenURL("https://api.notion.com/v1/oauth/token");
    SetUserInfoURL("https://api.notion.com/v1/users/me");
  }

  // Notion's token endpoint takes the client credentials in a Basic authorization header.
  Result<Token> FetchToken(std::string_view code, const QueryParams& params) const override {
    return ExchangeCode(*this, code, params, ClientAuth::kBasicHeader);
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    const boost::json::object* owner = ObjectAt(*data, {"bot", "owner", "user"});
    if (!owner) return user;
    user.Id = IdText(*owner, {"id"});
    user.Name = Text(*owner, {"name"});
    user.AvatarURL = Text(*owner, {"avatar_url"});
    user.Email = Text(*owner, {"person", "email"});
    return user;
  }

 protected:
  HeaderList RequestHeaders() const override { return {{"Notion-Version", "2022-06-28"}}; }
};

}  // namespace

std::unique_ptr<Provider> NewNotion() { return std::make_unique<Notion>(); }

}  // namespace kd::auth::providers
