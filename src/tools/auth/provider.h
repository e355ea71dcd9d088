// An OAuth2 provider: where its authorization code flow starts, the client settings it runs with,
// the code exchange and the reading of the provider's user profile. The built-in providers set
// their own addresses, scopes and PKCE default; configured values replace them.
//
// Every outgoing request of a provider runs under the provider's context (its deadline and
// cancellation), so all requests of one sign-in share one deadline.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/strings/strings.h"

namespace kd::auth {

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the token endpoint answered.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expiry{};  // the epoch when the answer named none
  boost::json::object Raw;  // the whole answer ("id_token", "user", "email", "permissions", ...)
};

// The provider's user, mapped to the fields the sign-in uses.
struct AuthUser {
  std::chrono::system_clock::time_point Expiry{};
  boost::json::object RawUser;
  std::string Id;
  std::string Name;
  std::string Username;
  std::string Email;
  std::string AvatarURL;
  std::string AccessToken;
  std::string RefreshToken;
  // Whether the provider vouches that Email belongs to the user. Providers that cannot say leave
  // it false. Not part of the JSON form.
  bool EmailVerified = false;

  // {"expiry","rawUser","id","name","username","email","avatarURL","accessToken","refreshToken",
  // "avatarUrl"}; "expiry" in the date-time form of the records ("2006-01-02 15:04:05.000Z"),
  // an empty text for the epoch.
  boost::json::object ToJSON() const;
};

// An answer of an outgoing request.
struct HTTPAnswer {
  int Status = 0;
  std::string Body;
};

class Provider {
 public:
  virtual ~Provider() = default;

  const ContextPtr& Context() const { return context_; }
  void SetContext(ContextPtr context) { context_ = std::move(context); }
  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(std::string name) { display_name_ = std::move(name); }
  bool PKCE() const { return pkce_; }
  void SetPKCE(bool pkce) { pkce_ = pkce; }
  const std::string& ClientId() const { return client_id_; }
  void SetClientId(std::string id) { client_id_ = std::move(id); }
  const std::string& ClientSecret() const { return client_secret_; }
  void SetClientSecret(std::string secret) { client_secret_ = std::move(secret); }
  const std::string& RedirectURL() const { return redirect_url_; }
  void SetRedirectURL(std::string url) { redirect_url_ = std::move(url); }
  const std::string& AuthURL() const { return auth_url_; }
  void SetAuthURL(std::string url) { auth_url_ = std::move(url); }
  const std::string& TokenURL() const { return token_url_; }
  void SetTokenURL(std::string url) { token_url_ = std::move(url); }
  const std::string& UserInfoURL() const { return user_info_url_; }
  void SetUserInfoURL(std::string url) { user_info_url_ = std::move(url); }
  const std::vector<std::string>& Scopes() const { return scopes_; }
  void SetScopes(std::vector<std::string> scopes) { scopes_ = std::move(scopes); }
  const boost::json::object& Extra() const { return extra_; }
  void SetExtra(boost::json::object extra) { extra_ = std::move(extra); }

  // The authorization address of the code flow for the state: the auth URL with "client_id",
  // "response_type"="code", "scope" (space separated), "state" and the given parameters, sorted
  // by key and query-escaped.
  std::string BuildAuthURL(std::string_view state, const QueryParams& params = {}) const;

  // Exchanges an authorization code at the token URL: a form POST with "grant_type" =
  // "authorization_code", "code", "redirect_uri" (the redirect URL), "client_id",
  // "client_secret" and the given parameters (such as "code_verifier"). A status of 400 or more,
  // or an answer without "access_token", fails.
  virtual Result<Token> FetchToken(std::string_view code, const QueryParams& params = {}) const;

  // A request that carries "Authorization: Bearer <access token>" and the provider's own
  // headers (RequestHeaders).
  Result<HTTPAnswer> Send(const Token& token, std::string_view method, std::string_view url,
                          std::string_view body = {}, const HeaderList& headers = {}) const;

  // GET on the user-info URL with the token; a status of 400 or more fails with "failed to fetch
  // OAuth2 user profile via %s (%d):\n%s" (URL, status, body).
  virtual Result<std::string> FetchRawUserInfo(const Token& token) const;

  // The provider's user for the token.
  virtual Result<AuthUser> FetchAuthUser(const Token& token) const = 0;

 protected:
  // Headers every request of this provider carries besides the token ("Client-Id", ...).
  virtual HeaderList RequestHeaders() const { return {}; }

 private:
  ContextPtr context_ = kd::Context::Background();
  std::string display_name_;
  bool pkce_ = false;
  std::string client_id_;
  std::string client_secret_;
  std::string redirect_url_;
  std::string auth_url_;
  std::string token_url_;
  std::string user_info_url_;
  std::vector<std::string> scopes_;
  boost::json::object extra_;
};

// A new provider with the built-in settings of that name; "missing provider " + name for a name
// that has none.
Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name);

// The names of every built-in provider, sorted.
const std::vector<std::string>& ProviderNames();

using strings::QueryEscape;

}  // namespace kd::auth
