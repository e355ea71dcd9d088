// An OAuth2 provider: where its authorization code flow starts and the client settings it runs
// with. The built-in providers set their own addresses, scopes and PKCE default; configured
// values replace them.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/errors/error.h"

namespace kd::auth {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class Provider {
 public:
  virtual ~Provider() = default;

  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(std::string name) { display_name_ = std::move(name); }
  bool PKCE() const { return pkce_; }
  void SetPKCE(bool pkce) { pkce_ = pkce; }
  const std::string& ClientId() const { return client_id_; }
  void SetClientId(std::string id) { client_id_ = std::move(id); }
  const std::string& ClientSecret() const { return client_secret_; }
  void SetClientSecret(std::string secret) { client_secret_ = std::move(secret); }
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

 private:
  std::string display_name_;
  bool pkce_ = false;
  std::string client_id_;
  std::string client_secret_;
  std::string auth_url_;
  std::string token_url_;
  std::string user_info_url_;
  std::vector<std::string> scopes_;
  boost::json::object extra_;
};

// A new provider with the built-in settings of that name; "missing provider" + name for a name
// that has none.
Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name);

// Text escaped for a URL query: letters, digits and "-_.~" kept, a space as "+", every other
// byte as "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace kd::auth
