/*
 * Signs users in through the Twitter v2 API and maps its reply to an AuthUser. The constructor
 * fixes the endpoints, FetchToken chooses how the client proves itself in the code exchange, and
 * FetchAuthUser reads the profile with the resulting token. No email is read from the reply.
 */
#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"

namespace kd::auth::providers {
namespace {

class Twitter final : public Provider {
 public:
  Twitter() {
    SetDisplayName("Twitter");
    SetPKCE(true);
    SetScopes({"users.read", "tweet.read"});
    SetAuthURL("https://twitter.com/i/oauth2/authorize");
    SetTokenURL("https://api.twitter.com/2/oauth2/token");
    // The v2 API leaves profile_image_url out unless user.fields asks for it.
    SetUserInfoURL(
        "https://api.twitter.com/2/users/me?user.fields=id,name,username,profile_image_url");
  }

  // A confidential client authenticates with a Basic authorization header here.
  Result<Token> FetchToken(std::string_view code, const QueryParams& params) const override {
    return ExchangeCode(*this, code, params, ClientAuth::kBasicHeader);
  }

  Result<AuthUser> FetchAuthUser(const Token& token) const override {
    auto data = FetchUserData(*this, token);
    if (!data) return Fail(data.error());
    AuthUser user = UserFromToken(token, *data);
    // The profile sits one level down, so each path starts at "data".
    user.Id = IdText(*data, {"data", "id"});
    user.Name = Text(*data, {"data", "name"});
    user.Username = Text(*data, {"data", "username"});
    user.AvatarURL = Text(*data, {"data", "profile_image_url"});
    return user;
  }
};

}  // namespace

std::unique_ptr<Provider> NewTwitter() { return std::make_unique<Twitter>(); }

}  // namespace kd::auth::providers
