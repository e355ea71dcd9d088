/*
 * Builds an OAuth2 provider by name and lays the collection's settings over its defaults. A
 * setting left empty keeps the provider's own value.
 */
#include "core/auth/provider_init.h"

namespace kd::core {

Result<std::unique_ptr<auth::Provider>> InitProvider(const OAuth2ProviderConfig& config) {
  auto provider = auth::NewProviderByName(config.Name);
  if (!provider) return Fail(provider.error());
  auto& p = **provider;
  if (!config.ClientId.empty()) p.SetClientId(config.ClientId);
  if (!config.ClientSecret.empty()) p.SetClientSecret(config.ClientSecret);
  if (!config.AuthURL.empty()) p.SetAuthURL(config.AuthURL);
  if (!config.UserInfoURL.empty()) p.SetUserInfoURL(config.UserInfoURL);
  if (!config.TokenURL.empty()) p.SetTokenURL(config.TokenURL);
  if (!config.DisplayName.empty()) p.SetDisplayName(config.DisplayName);
  // PKCE is optional rather than a plain flag: an explicit false turns it off, while an unset one
  // leaves the provider's default.
  if (config.PKCE) p.SetPKCE(*config.PKCE);
  if (!config.Extra.empty()) {
    boost::json::object extra;
    for (const auto& [key, raw] : config.Extra) {
      auto value = raw.ToJSON();
      // One value that can't be converted fails the whole call, before any extra is applied.
      if (!value) return Fail(value.error());
      extra.emplace(key, std::move(*value));
    }
    p.SetExtra(std::move(extra));
  }
  return provider;
}

}  // namespace kd::core
