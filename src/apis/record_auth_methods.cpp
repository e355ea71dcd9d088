// GET /api/collections/{collection}/auth-methods: the sign-in methods a collection offers.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "apis/record_auth.h"
#include "apis/record_auth_response.h"
#include "core/auth/provider_init.h"
#include "core/collections/collection.h"
#include "tools/logger/logger.h"
#include "tools/security/hash.h"
#include "tools/security/random.h"

namespace kd::apis {

namespace json = boost::json;

namespace {

constexpr size_t kStateLength = 30;
// PKCE allows verifiers of 43 to 128 characters, so 43 is the shortest that can be used here.
constexpr size_t kCodeVerifierLength = 43;

// A provider's entry with a fresh state (and PKCE values when it uses PKCE); the client sends
// them back with the code, nothing is stored here.
json::object ProviderEntry(const std::string& name, const auth::Provider& provider) {
  const std::string state = security::RandomString(kStateLength);
  std::string verifier, challenge, method;
  auth::QueryParams params;
  // With form_post Apple returns the code in a POST body to the redirect address, not in its query
  // string.
  if (name == "apple") params.emplace_back("response_mode", "form_post");
  if (provider.PKCE()) {
    // Only the challenge goes into the URL. The verifier travels in the answer alone, and the
    // client hands it back as codeVerifier when it signs in, where it goes into the token
    // exchange. Without PKCE all three strings stay empty but are still answered.
    verifier = security::RandomString(kCodeVerifierLength);
    challenge = security::S256Challenge(verifier);
    method = "S256";
    params.emplace_back("code_challenge", challenge);
    params.emplace_back("code_challenge_method", method);
  }
  // The value of redirect_uri is left open for the client to append its own address, so this
  // parameter has to stay last.
  const std::string url = provider.BuildAuthURL(state, params) + "&redirect_uri=";
  return {{"name", name},
          {"displayName", provider.DisplayName().empty() ? name : provider.DisplayName()},
          {"state", state},
          {"authURL", url},
          {"authUrl", url},
          {"codeVerifier", verifier},
          {"codeChallenge", challenge},
          {"codeChallengeMethod", method}};
}

json::array ProviderEntries(const core::App& app, const core::OAuth2Config& oauth2) {
  json::array entries;
  for (const auto& config : oauth2.Providers) {
    auto provider = core::InitProvider(config);
    if (!provider) {
      // A provider that cannot be set up is left out and the others are still offered, so the list
      // can be empty although OAuth2 is enabled.
      app.Logger().Debug("Failed to setup OAuth2 provider",
                         {{"name", config.Name}, {"error", provider.error().Message()}});
      continue;
    }
    entries.push_back(ProviderEntry(config.Name, **provider));
  }
  return entries;
}

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

}  // namespace

Result<> RecordAuthMethods(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  const auto& options = (*collection)->Auth;

  json::array identity_fields;
  if (options.PasswordAuth.Enabled) {
    for (const auto& name : options.PasswordAuth.IdentityFields) identity_fields.emplace_back(name);
  }
  json::array providers;
  // Providers are set up, and their random values drawn, only when OAuth2 is enabled.
  if (options.OAuth2.Enabled) providers = ProviderEntries(e.app, options.OAuth2);
  const auto& identities = options.PasswordAuth.IdentityFields;
  const bool password = options.PasswordAuth.Enabled;

  // A disabled method reports a duration of 0. With OAuth2 disabled, authProviders is null while
  // oauth2.providers is an empty array. The last two flags need password sign-in enabled as well
  // as the field listed: with identity fields of just "email", emailPassword is true and
  // usernamePassword false.
  json::object body{
      {"password", json::object{{"identityFields", identity_fields}, {"enabled", password}}},
      {"oauth2", json::object{{"providers", providers}, {"enabled", options.OAuth2.Enabled}}},
      {"mfa", json::object{{"enabled", options.MFA.Enabled},
                           {"duration", options.MFA.Enabled ? options.MFA.Duration : 0}}},
      {"otp", json::object{{"enabled", options.OTP.Enabled},
                           {"duration", options.OTP.Enabled ? options.OTP.Duration : 0}}},
      {"authProviders", options.OAuth2.Enabled ? json::value(providers) : json::value(nullptr)},
      {"usernamePassword", password && Has(identities, "username")},
      {"emailPassword", password && Has(identities, "email")}};
  return e.JSON(200, body);
}

}  // namespace kd::apis
