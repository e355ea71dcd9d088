// The authentication options of an auth collection: who may authenticate, the sign-in methods,
// multi-factor and one-time passwords, mail templates, and a signing secret and lifetime per
// token kind.
//
// Secrets (token secrets, OAuth2 client secrets) appear only in the stored form (ToStoredJSON);
// the public form (ToPublicJSON, for API answers and exports) leaves them out. A body decoded
// with FromJSON therefore usually lacks them: KeepOmittedSecrets carries the stored ones over
// before the options are validated and saved.
//
// Plain values: not safe for concurrent modification; copies are independent.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/errors/error.h"
#include "tools/types/json_raw.h"

namespace kd::core {

class FieldsList;

// Length of a generated token secret (letters and digits from the secure random source).
inline constexpr size_t kAuthSecretLength = 50;

// A new token secret.
std::string NewAuthSecret();

struct TokenConfig {
  std::string Secret{};
  int64_t Duration = 0;  // seconds

  std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  Result<> Validate() const;
};

struct EmailTemplate {
  std::string Subject{};
  std::string Body{};  // HTML with placeholders such as {APP_NAME}

  Result<> Validate() const;
  bool Empty() const { return Subject.empty() && Body.empty(); }
  // Subject and body with every placeholder replaced by its value.
  std::pair<std::string, std::string> Resolve(
      const std::map<std::string, std::string>& placeholders) const;
};

struct AuthAlertConfig {
  bool Enabled = false;
  core::EmailTemplate EmailTemplate{};

  Result<> Validate() const;
};

struct PasswordAuthConfig {
  bool Enabled = false;
  std::vector<std::string> IdentityFields{};  // tried in order at sign-in

  Result<> Validate() const;
};

struct MFAConfig {
  bool Enabled = false;
  int64_t Duration = 0;  // seconds an MFA session stays usable
  std::string Rule{};    // when not empty, MFA applies only to the records that match it

  std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  Result<> Validate() const;
};

struct OTPConfig {
  bool Enabled = false;
  int64_t Duration = 0;  // seconds an OTP stays usable
  int64_t Length = 0;    // digits
  core::EmailTemplate EmailTemplate{};

  std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  Result<> Validate() const;
};

// Collection fields that receive the OAuth2 user data on sign-up; empty: not mapped.
struct OAuth2KnownFields {
  std::string Id{};
  std::string Name{};
  std::string Username{};
  std::string AvatarURL{};
};

// Empty texts keep the provider's built-in values.
struct OAuth2ProviderConfig {
  std::optional<bool> PKCE{};  // none: the provider's own default
  std::string Name{};
  std::string ClientId{};
  std::string ClientSecret{};
  std::string AuthURL{};
  std::string TokenURL{};
  std::string UserInfoURL{};
  std::string DisplayName{};
  std::map<std::string, types::JSONRaw> Extra{};

  Result<> Validate() const;
};

struct OAuth2Config {
  std::vector<OAuth2ProviderConfig> Providers{};
  OAuth2KnownFields MappedFields{};
  bool Enabled = false;

  // The first provider with exactly that name, or null.
  const OAuth2ProviderConfig* GetProviderConfig(std::string_view name) const;
  Result<> Validate() const;
};

// Whether the name is one of the OAuth2 providers the system supports.
bool IsKnownOAuth2Provider(std::string_view name);

class AuthOptions;

// What validating the options needs from the collection around them.
struct AuthOptionsCheck {
  const FieldsList* fields = nullptr;                 // the collection's fields
  const std::vector<std::string>* indexes = nullptr;  // its CREATE INDEX statements
  // Checks a filter rule against the collection; empty: rules are not checked.
  std::function<Result<>(const std::string& rule)> validate_rule{};
  // The stored options of an existing system collection (its rules cannot change); else null.
  const AuthOptions* stored_system = nullptr;
};

class AuthOptions {
 public:
  std::optional<std::string> AuthRule{};  // none: only superusers obtain tokens
  std::optional<std::string> ManageRule{};
  AuthAlertConfig AuthAlert{};
  OAuth2Config OAuth2{};
  PasswordAuthConfig PasswordAuth{};
  MFAConfig MFA{};
  OTPConfig OTP{};
  TokenConfig AuthToken{};
  TokenConfig PasswordResetToken{};
  TokenConfig EmailChangeToken{};
  TokenConfig VerificationToken{};
  TokenConfig FileToken{};
  core::EmailTemplate VerificationTemplate{};
  core::EmailTemplate ResetPasswordTemplate{};
  core::EmailTemplate ConfirmEmailChangeTemplate{};

  // Every option set to the defaults of a new auth collection, with fresh random secrets.
  void ApplyDefaults();

  // The options with every secret: for the collection's storage row only.
  boost::json::object ToStoredJSON() const;
  // The options without any secret: for API answers and exports.
  boost::json::object ToPublicJSON() const;
  // Decodes the keys present over the current values (absent keys keep them). The providers
  // list, when present, replaces the current one.
  Result<> FromJSON(const boost::json::object& in);

  // Errors keyed by the JSON keys (validation::Errors); other failures as they are.
  Result<> Validate(const AuthOptionsCheck& check) const;

  // Empties each OAuth2 mapped field that names no field of the list.
  void ClearUnknownMappedFields(const FieldsList& fields);

 private:
  boost::json::object WriteJSON(bool with_secrets) const;
};

// Fills the secrets that an update body left empty with the stored ones: each token secret from
// the same token kind, each provider's client secret from the stored provider with the same name
// and the same token URL (the only address the secret is sent to), never by list position.
void KeepOmittedSecrets(AuthOptions& updated, const AuthOptions& stored);

}  // namespace kd::core
