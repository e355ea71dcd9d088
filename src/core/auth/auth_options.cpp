/*
 * Holds the rules of an auth collection's options: their defaults, their JSON decoding and
 * encoding, and their validation. Decoding lays a body over the current values through a Reader,
 * which knows its position in the document so that a wrong type is reported with its full key
 * path. Encoding runs through one writer with a switch for secrets, so the stored and public forms
 * share their layout. An update is expected to go FromJSON, then KeepOmittedSecrets, then
 * Validate, because Validate rejects empty token secrets. Validation gathers errors per JSON key
 * instead of stopping at the first, while decoding reports a single error.
 */
#include "core/auth/auth_options.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <limits>
#include <set>

#include "core/db/db_index.h"
#include "core/fields/fields_list.h"
#include "tools/auth/provider.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using validation::Collector;
using validation::FieldError;

// ---- default values

constexpr int64_t kAuthTokenDuration = 604800;          // 7 days
constexpr int64_t kPasswordResetTokenDuration = 1800;   // 30 minutes
constexpr int64_t kEmailChangeTokenDuration = 1800;     // 30 minutes
constexpr int64_t kVerificationTokenDuration = 259200;  // 3 days
constexpr int64_t kFileTokenDuration = 180;             // 3 minutes
// The two sign-in session lifetimes are in seconds as well: 30 minutes for MFA and 3 minutes for
// an OTP. Both lie inside the 10 to 86400 range that MFAConfig and OTPConfig enforce once enabled.
constexpr int64_t kMFADuration = 1800;
constexpr int64_t kOTPDuration = 180;
constexpr int64_t kOTPLength = 8;

// The lower bound for token lifetimes and for the MFA and OTP durations alike. Every default above
// must stay within the matching bounds, or a collection fresh from ApplyDefaults would fail its
// own validation.
constexpr int64_t kMinTokenDuration = 10;
constexpr int64_t kMaxTokenDuration = 94670856;  // three years of 365.2425 days
constexpr int64_t kMaxSessionDuration = 86400;   // MFA and OTP
constexpr int64_t kMinOTPLength = 4;
// Secret lengths are counted in code points, not bytes. The generated length, kAuthSecretLength,
// has to stay between these two bounds.
constexpr int64_t kMinSecretLength = 30;
constexpr int64_t kMaxSecretLength = 255;

constexpr char kSignOff[] =
    "<p>\n"
    "  Thanks,<br/>\n"
    "  {APP_NAME} team\n"
    "</p>";

// Builds a mail body around one link and leaves the placeholders in it as literal text, for
// EmailTemplate::Resolve to fill in later. With the path "confirm-verification" the link reads
// {APP_URL}/_/#/auth/confirm-verification/{TOKEN}. The arguments are inserted as raw HTML without
// escaping, so callers pass fixed markup. An empty note leaves out the whole italic paragraph.
std::string ButtonMail(std::string_view intro, std::string_view path, std::string_view label,
                       std::string_view note) {
  std::string body = "<p>Hello,</p>\n";
  body += intro;
  body += "\n<p>\n  <a class=\"btn\" href=\"{APP_URL}/_/#/auth/";
  body += path;
  body += "/{TOKEN}\" target=\"_blank\" rel=\"noopener\">";
  body += label;
  body += "</a>\n</p>\n";
  if (!note.empty()) {
    body += "<p><i>";
    body += note;
    body += "</i></p>\n";
  }
  return body + kSignOff;
}

EmailTemplate DefaultVerificationTemplate() {
  return {"Verify your {APP_NAME} email",
          ButtonMail("<p>Thank you for joining us at {APP_NAME}.</p>\n"
                     "<p>Click on the button below to verify your email address.</p>",
                     "confirm-verification", "Verify", "")};
}

EmailTemplate DefaultResetPasswordTemplate() {
  return {"Reset your {APP_NAME} password",
          ButtonMail("<p>Click on the button below to reset your password.</p>",
                     "confirm-password-reset", "Reset password",
                     "If you didn't ask to reset your password, you can ignore this email.")};
}

EmailTemplate DefaultConfirmEmailChangeTemplate() {
  return {"Confirm your {APP_NAME} new email address",
          ButtonMail("<p>Click on the button below to confirm your new email address.</p>",
                     "confirm-email-change", "Confirm new email",
                     "If you didn't ask to change your email address, you can ignore this email.")};
}

EmailTemplate DefaultOTPTemplate() {
  return {"OTP for {APP_NAME}",
          std::string("<p>Hello,</p>\n"
                      "<p>Your one-time password is: <strong>{OTP}</strong></p>\n"
                      "<p><i>If you didn't ask for the one-time password, you can ignore this "
                      "email.</i></p>\n") +
              kSignOff};
}

EmailTemplate DefaultAuthAlertTemplate() {
  return {"Login from a new location",
          std::string("<p>Hello,</p>\n"
                      "<p>We noticed a login to your {APP_NAME} account from a new location.</p>\n"
                      "<p>If this was you, you may disregard this email.</p>\n"
                      "<p><strong>If this wasn't you, you should immediately change your "
                      "{APP_NAME} account password to revoke access from all other "
                      "locations.</strong></p>\n") +
              kSignOff};
}

// ---- errors

FieldError NotURL() { return {"validation_is_url", "must be a valid URL"}; }

// Whether the double holds an integer that int64_t can represent.
bool IsWholeNumber(double d) { return d >= -9.2e18 && d <= 9.2e18 && d == static_cast<int64_t>(d); }

// A number that is required (non-zero) and within [min, max].
std::optional<FieldError> RequiredRange(int64_t value, int64_t min, int64_t max) {
  if (value == 0) return validation::Required();
  if (value < min) return validation::MinGreaterEqual(std::to_string(min));
  if (value > max) return validation::MaxLessEqual(std::to_string(max));
  return std::nullopt;
}

// ---- JSON reading: absent keys keep the current values, a wrong kind names the key

class Reader {
 public:
  // Keeps a reference to the JSON object, not a copy, so the parsed document must outlive the
  // Reader. The path is the dotted position of this object and is empty at the root.
  Reader(const boost::json::object& in, std::string path) : in_(in), path_(std::move(path)) {}

  // Goes through Find, so a JSON null counts as an absent key and leaves out unchanged. Clearing a
  // text takes an explicit empty string.
  Result<> Text(const char* key, std::string& out) const {
    const auto* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Wrong(key, "text");
    out = std::string(v->get_string());
    return {};
  }

  // Looks the key up directly instead of through Find, because here null is a value of its own: an
  // absent key keeps the current setting, null removes it, and "" sets an empty text. For a rule
  // such as authRule, none and empty mean different things.
  Result<> NullableText(const char* key, std::optional<std::string>& out) const {
    const auto* v = in_.if_contains(key);
    if (v == nullptr) return {};
    if (v->is_null()) {
      out.reset();
      return {};
    }
    if (!v->is_string()) return Wrong(key, "text or null");
    out = std::string(v->get_string());
    return {};
  }

  Result<> Bool(const char* key, bool& out) const {
    const auto* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_bool()) return Wrong(key, "a boolean");
    out = v->get_bool();
    return {};
  }

  Result<> NullableBool(const char* key, std::optional<bool>& out) const {
    const auto* v = in_.if_contains(key);
    if (v == nullptr) return {};
    if (v->is_null()) {
      out.reset();
      return {};
    }
    if (!v->is_bool()) return Wrong(key, "a boolean or null");
    out = v->get_bool();
    return {};
  }

  // JSON numbers may arrive as signed, unsigned or floating point, and each is accepted only when
  // int64_t can hold it exactly. So 1800 and 1800.0 both give 1800, while 1.5 or an unsigned value
  // above the int64_t maximum is refused.
  Result<> Int(const char* key, int64_t& out) const {
    const auto* v = Find(key);
    if (v == nullptr) return {};
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() &&
               v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get_uint64());
    } else if (v->is_double() && IsWholeNumber(v->get_double())) {
      // IsWholeNumber has already bounded the value, and that must come first: converting a double
      // outside the int64_t range is undefined behaviour.
      out = static_cast<int64_t>(v->get_double());
    } else {
      return Wrong(key, "an integer");
    }
    return {};
  }

  // Collects into a separate list and moves it over only after the last item has passed, so one
  // wrong item leaves the previous list intact. An empty array does replace it.
  Result<> TextList(const char* key, std::vector<std::string>& out) const {
    const auto* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Wrong(key, "a list of texts");
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Wrong(key, "a list of texts");
      items.emplace_back(item.get_string());
    }
    out = std::move(items);
    return {};
  }

  // The nested object under key, or null when absent or null.
  Result<const boost::json::object*> Object(const char* key) const {
    const auto* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) return Wrong(key, "an object");
    return &v->get_object();
  }

  // Merges "absent" and "null" into one null pointer for the readers that treat both as "keep the
  // current value". The nullable readers must not use it, since they need to tell the two apart.
  const boost::json::value* Find(const char* key) const {
    const auto* v = in_.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  // Joins with a dot except at the root: "mfa" at the root stays "mfa", and "duration" inside it
  // becomes "mfa.duration".
  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  std::unexpected<Error> Wrong(const char* key, const char* expected) const {
    return Failf("{}: expected {}", Path(key), expected);
  }

 private:
  const boost::json::object& in_;
  std::string path_;
};

// Picks the first failure in the order written, but does not stop the reads: the braced list at
// the call site is evaluated completely, left to right, before this runs. With {"enabled": "x",
// "duration": 60} the error names "enabled", yet the duration is already 60. A target whose
// decoding failed may therefore be partly updated and should be discarded.
Result<> FirstError(std::initializer_list<Result<>> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

Result<> Read(const Reader& in, EmailTemplate& out) {
  return FirstError({in.Text("subject", out.Subject), in.Text("body", out.Body)});
}

Result<> Read(const Reader& in, TokenConfig& out) {
  return FirstError({in.Text("secret", out.Secret), in.Int("duration", out.Duration)});
}

// Decodes the object under key (when present) into out.
template <class T>
Result<> ReadNested(const Reader& in, const char* key, T& out) {
  auto object = in.Object(key);
  if (!object) return Fail(object.error());
  if (*object == nullptr) return {};
  // The Read overloads defined further down are found here too, through argument-dependent lookup
  // on Reader when the template is instantiated. They must stay in the same namespace as Reader
  // for that to work.
  return Read(Reader(**object, in.Path(key)), out);
}

Result<> Read(const Reader& in, AuthAlertConfig& out) {
  return FirstError(
      {in.Bool("enabled", out.Enabled), ReadNested(in, "emailTemplate", out.EmailTemplate)});
}

Result<> Read(const Reader& in, PasswordAuthConfig& out) {
  return FirstError(
      {in.Bool("enabled", out.Enabled), in.TextList("identityFields", out.IdentityFields)});
}

Result<> Read(const Reader& in, MFAConfig& out) {
  return FirstError({in.Bool("enabled", out.Enabled), in.Int("duration", out.Duration),
                     in.Text("rule", out.Rule)});
}

Result<> Read(const Reader& in, OTPConfig& out) {
  return FirstError({in.Bool("enabled", out.Enabled), in.Int("duration", out.Duration),
                     in.Int("length", out.Length),
                     ReadNested(in, "emailTemplate", out.EmailTemplate)});
}

Result<> Read(const Reader& in, OAuth2KnownFields& out) {
  return FirstError({in.Text("id", out.Id), in.Text("name", out.Name),
                     in.Text("username", out.Username), in.Text("avatarURL", out.AvatarURL)});
}

Result<> Read(const Reader& in, OAuth2ProviderConfig& out) {
  // The provider's own texts are read first, and a failure there returns before "extra" is looked
  // at.
  auto r = FirstError({in.NullableBool("pkce", out.PKCE), in.Text("name", out.Name),
                       in.Text("clientId", out.ClientId), in.Text("clientSecret", out.ClientSecret),
                       in.Text("authURL", out.AuthURL), in.Text("tokenURL", out.TokenURL),
                       in.Text("userInfoURL", out.UserInfoURL),
                       in.Text("displayName", out.DisplayName)});
  if (!r) return r;
  auto extra = in.Object("extra");
  if (!extra) return Fail(extra.error());
  if (*extra != nullptr) {
    // A given "extra" object replaces the whole map instead of merging with it, so keys left out
    // of it disappear and {} empties it. Null or an absent key leaves the map alone.
    out.Extra.clear();
    for (const auto& [k, v] : **extra) out.Extra[std::string(k)] = types::JSONRaw::FromJSON(v);
  }
  return {};
}

Result<> Read(const Reader& in, OAuth2Config& out) {
  if (const auto* providers = in.Find("providers")) {
    if (!providers->is_array()) return in.Wrong("providers", "a list of objects");
    // Each provider is decoded afresh: a secret is never carried over by list position.
    std::vector<OAuth2ProviderConfig> decoded;
    for (const auto& item : providers->get_array()) {
      if (!item.is_object()) return in.Wrong("providers", "a list of objects");
      // The path is built before emplace_back grows the list, so its number is the zero-based
      // position of the item: a wrong type in the third provider's clientId is reported at
      // oauth2.providers.2.clientId.
      auto path = in.Path("providers") + "." + std::to_string(decoded.size());
      if (auto r = Read(Reader(item.get_object(), path), decoded.emplace_back()); !r) return r;
    }
    // Reached only when every provider was decoded, so an error in one of them leaves the current
    // list whole.
    out.Providers = std::move(decoded);
  }
  return FirstError(
      {ReadNested(in, "mappedFields", out.MappedFields), in.Bool("enabled", out.Enabled)});
}

// ---- JSON writing, in the declared order

boost::json::object Write(const EmailTemplate& t) {
  return {{"subject", t.Subject}, {"body", t.Body}};
}

boost::json::object Write(const TokenConfig& t, bool with_secrets) {
  boost::json::object out;
  // An empty secret is left out even in the stored form. On reading, the absent key then keeps
  // whatever the target already holds.
  if (with_secrets && !t.Secret.empty()) out["secret"] = t.Secret;
  out["duration"] = t.Duration;
  return out;
}

boost::json::object Write(const OAuth2ProviderConfig& p, bool with_secrets) {
  boost::json::object out;
  // An unset PKCE is written as null, which NullableBool turns back into "none", so the difference
  // between "not chosen" and false survives storage.
  out["pkce"] = p.PKCE ? boost::json::value(*p.PKCE) : boost::json::value(nullptr);
  out["name"] = p.Name;
  out["clientId"] = p.ClientId;
  if (with_secrets && !p.ClientSecret.empty()) out["clientSecret"] = p.ClientSecret;
  out["authURL"] = p.AuthURL;
  out["tokenURL"] = p.TokenURL;
  out["userInfoURL"] = p.UserInfoURL;
  out["displayName"] = p.DisplayName;
  if (p.Extra.empty()) {
    out["extra"] = nullptr;
  } else {
    boost::json::object extra;
    for (const auto& [k, raw] : p.Extra) {
      // A raw value that cannot be parsed is written as null, so one bad entry does not fail the
      // whole output.
      auto value = raw.ToJSON();
      extra[k] = value ? std::move(*value) : boost::json::value(nullptr);
    }
    out["extra"] = std::move(extra);
  }
  return out;
}

// Counterpart of Reader::NullableText: none becomes null and an empty text stays "", so both read
// back as they were.
boost::json::value Nullable(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// ---- validation helpers

Result<> ValidateTemplateField(const EmailTemplate& t) {
  if (t.Empty()) return Fail(validation::Required().ToError());
  return t.Validate();
}

}  // namespace

std::string NewAuthSecret() { return security::RandomString(kAuthSecretLength); }

// The comparison is exact, including upper and lower case.
bool IsKnownOAuth2Provider(std::string_view name) {
  const auto& names = auth::ProviderNames();
  return std::ranges::find(names, name) != names.end();
}

// ---- sub-records

Result<> TokenConfig::Validate() const {
  Collector errors;
  // Counts code points so that the limits mean characters: 30 two-byte characters have a length of
  // 30 although they take 60 bytes.
  const int64_t length = strings::CountCodePoints(Secret);
  if (Secret.empty()) {
    errors.Add("secret", validation::Required());
  } else if (length < kMinSecretLength || length > kMaxSecretLength) {
    errors.Add("secret", validation::LengthOutOfRange(kMinSecretLength, kMaxSecretLength));
  }
  if (auto e = RequiredRange(Duration, kMinTokenDuration, kMaxTokenDuration)) {
    errors.Add("duration", *e);
  }
  return errors.Finish();
}

Result<> EmailTemplate::Validate() const {
  Collector errors;
  if (Subject.empty()) errors.Add("subject", validation::Required());
  if (Body.empty()) errors.Add("body", validation::Required());
  return errors.Finish();
}

std::pair<std::string, std::string> EmailTemplate::Resolve(
    const std::map<std::string, std::string>& placeholders) const {
  // One pass over the text: an inserted value (a user's name, say) is never scanned for keys
  // again, so it cannot pull in the token or another placeholder. The longest key wins.
  auto replace = [&placeholders](const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
      const std::pair<const std::string, std::string>* match = nullptr;
      for (const auto& entry : placeholders) {
        // Empty keys have to be skipped: one would match at each position without advancing pos,
        // and the loop would never end. A key longer than the remaining text is harmless, because
        // compare clips the range at the end of the text and finds a difference.
        if (!entry.first.empty() && text.compare(pos, entry.first.size(), entry.first) == 0 &&
            (match == nullptr || entry.first.size() > match->first.size())) {
          match = &entry;
        }
      }
      if (match != nullptr) {
        out += match->second;
        // Skips the key in the source text and leaves the inserted value behind in out, which is
        // what keeps values from being scanned. When nothing matches, a single byte is copied, so
        // unknown placeholders stay in the mail as they are.
        pos += match->first.size();
      } else {
        out += text[pos++];
      }
    }
    return out;
  };
  return {replace(Subject), replace(Body)};
}

// The template is checked even while alerts are disabled, as is the one in OTPConfig, so neither
// can be saved with an empty subject or body.
Result<> AuthAlertConfig::Validate() const {
  Collector errors;
  errors.Add("emailTemplate", EmailTemplate.Validate());
  return errors.Finish();
}

Result<> PasswordAuthConfig::Validate() const {
  if (!Enabled) return {};
  Collector errors;
  // One non-empty name is enough here. Whether the names exist and are unique depends on the
  // collection, so AuthOptions::Validate checks that, and it skips the empty ones.
  bool any = std::any_of(IdentityFields.begin(), IdentityFields.end(),
                         [](const std::string& f) { return !f.empty(); });
  if (!any) errors.Add("identityFields", validation::Required());
  return errors.Finish();
}

Result<> MFAConfig::Validate() const {
  if (!Enabled) return {};
  Collector errors;
  if (auto e = RequiredRange(Duration, kMinTokenDuration, kMaxSessionDuration)) {
    errors.Add("duration", *e);
  }
  return errors.Finish();
}

Result<> OTPConfig::Validate() const {
  Collector errors;
  // Duration and length matter only while OTP is enabled, so a disabled configuration may keep
  // them at 0.
  if (Enabled) {
    if (auto e = RequiredRange(Duration, kMinTokenDuration, kMaxSessionDuration)) {
      errors.Add("duration", *e);
    }
    // Only the lower bound has an effect: 3 is refused, 4 passes, and the maximum is simply the
    // largest int64_t.
    if (auto e = RequiredRange(Length, kMinOTPLength, std::numeric_limits<int64_t>::max())) {
      errors.Add("length", *e);
    }
  }
  errors.Add("emailTemplate", EmailTemplate.Validate());
  return errors.Finish();
}

Result<> OAuth2ProviderConfig::Validate() const {
  Collector errors;
  if (Name.empty()) {
    errors.Add("name", validation::Required());
  } else if (!IsKnownOAuth2Provider(Name)) {
    errors.Add("name", FieldError{"validation_missing_provider",
                                  "Invalid or missing provider with name {{.name}}.",
                                  {{"name", Name}}});
  }
  if (ClientId.empty()) errors.Add("clientId", validation::Required());
  if (ClientSecret.empty()) errors.Add("clientSecret", validation::Required());
  // The three URLs are optional, as an empty one keeps the provider's built-in address. Only a
  // text that is present must be a valid URL.
  for (auto [key, url] : {std::pair{"authURL", &AuthURL}, std::pair{"tokenURL", &TokenURL},
                          std::pair{"userInfoURL", &UserInfoURL}}) {
    if (!url->empty() && !validation::IsURL(*url)) errors.Add(key, NotURL());
  }
  return errors.Finish();
}

// The pointer refers into Providers and becomes invalid when that list is changed or the config is
// destroyed.
const OAuth2ProviderConfig* OAuth2Config::GetProviderConfig(std::string_view name) const {
  for (const auto& p : Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Result<> OAuth2Config::Validate() const {
  // A disabled OAuth2 block is accepted as it stands, incomplete providers included. They are
  // checked once it is enabled.
  if (!Enabled) return {};
  Collector providers;
  std::set<std::string> seen;
  for (size_t i = 0; i < Providers.size(); ++i) {
    const auto& p = Providers[i];
    Collector one;
    // Only the repeated entry gets the error, not the first with that name. Empty names are kept
    // out of the set, so two unnamed providers are each reported as missing a name and not as
    // duplicates.
    if (!p.Name.empty() && !seen.insert(p.Name).second) {
      one.Add("name", FieldError{"validation_duplicated_provider",
                                 "The provider {{.name}} is already registered.",
                                 {{"name", p.Name}}});
    }
    one.Merge(p.Validate());
    // Errors are keyed by the position in the list, so a missing client id in the second provider
    // ends up under providers, 1, clientId.
    providers.Add(std::to_string(i), one.Finish());
  }
  Collector errors;
  errors.Add("providers", providers.Finish());
  return errors.Finish();
}

// ---- the options

void AuthOptions::ApplyDefaults() {
  // An empty rule is not the same as none: none would restrict tokens to superusers, as it does
  // for ManageRule's neighbour here only if reset. Keep the explicit empty text.
  AuthRule = "";
  ManageRule.reset();
  AuthAlert = {.Enabled = true, .EmailTemplate = DefaultAuthAlertTemplate()};
  OAuth2 = {};
  // The default identity field passes AuthOptions::Validate only if the collection has an "email"
  // field with a unique index of its own.
  PasswordAuth = {.Enabled = true, .IdentityFields = {"email"}};
  MFA = {.Enabled = false, .Duration = kMFADuration, .Rule = ""};
  OTP = {.Enabled = false,
         .Duration = kOTPDuration,
         .Length = kOTPLength,
         .EmailTemplate = DefaultOTPTemplate()};
  // Each token kind gets its own secret, so a token signed for one kind does not verify as
  // another. Every call draws new secrets, so applying the defaults to existing options replaces
  // the ones in use.
  AuthToken = {NewAuthSecret(), kAuthTokenDuration};
  PasswordResetToken = {NewAuthSecret(), kPasswordResetTokenDuration};
  EmailChangeToken = {NewAuthSecret(), kEmailChangeTokenDuration};
  VerificationToken = {NewAuthSecret(), kVerificationTokenDuration};
  FileToken = {NewAuthSecret(), kFileTokenDuration};
  VerificationTemplate = DefaultVerificationTemplate();
  ResetPasswordTemplate = DefaultResetPasswordTemplate();
  ConfirmEmailChangeTemplate = DefaultConfirmEmailChangeTemplate();
}

// Shared by the stored and the public form. The flag has to be passed on to every writer that
// handles a secret, namely those for providers and tokens. A new option with a secret must honour
// it too, or the secret would show up in the public form.
boost::json::object AuthOptions::WriteJSON(bool with_secrets) const {
  boost::json::object out;
  out["authRule"] = Nullable(AuthRule);
  out["manageRule"] = Nullable(ManageRule);
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string, which is the case for the nested lists here and below.
  out["authAlert"] = {{"enabled", AuthAlert.Enabled},
                      {"emailTemplate", Write(AuthAlert.EmailTemplate)}};
  boost::json::array providers;
  for (const auto& p : OAuth2.Providers) providers.push_back(Write(p, with_secrets));
  const auto& mapped = OAuth2.MappedFields;
  out["oauth2"] = {{"providers", std::move(providers)},
                   {"mappedFields",
                    {{"id", mapped.Id},
                     {"name", mapped.Name},
                     {"username", mapped.Username},
                     {"avatarURL", mapped.AvatarURL}}},
                   {"enabled", OAuth2.Enabled}};
  out["passwordAuth"] = {{"enabled", PasswordAuth.Enabled},
                         {"identityFields", boost::json::value_from(PasswordAuth.IdentityFields)}};
  out["mfa"] = {{"enabled", MFA.Enabled}, {"duration", MFA.Duration}, {"rule", MFA.Rule}};
  out["otp"] = {{"enabled", OTP.Enabled},
                {"duration", OTP.Duration},
                {"length", OTP.Length},
                {"emailTemplate", Write(OTP.EmailTemplate)}};
  out["authToken"] = Write(AuthToken, with_secrets);
  out["passwordResetToken"] = Write(PasswordResetToken, with_secrets);
  out["emailChangeToken"] = Write(EmailChangeToken, with_secrets);
  out["verificationToken"] = Write(VerificationToken, with_secrets);
  out["fileToken"] = Write(FileToken, with_secrets);
  out["verificationTemplate"] = Write(VerificationTemplate);
  out["resetPasswordTemplate"] = Write(ResetPasswordTemplate);
  out["confirmEmailChangeTemplate"] = Write(ConfirmEmailChangeTemplate);
  return out;
}

boost::json::object AuthOptions::ToStoredJSON() const { return WriteJSON(true); }

boost::json::object AuthOptions::ToPublicJSON() const { return WriteJSON(false); }

// Starts at the root with an empty path. As FirstError explains, the keys after a failing one are
// still applied, so the options should not be used further when this returns an error.
Result<> AuthOptions::FromJSON(const boost::json::object& json) {
  Reader in(json, "");
  return FirstError({
      in.NullableText("authRule", AuthRule),
      in.NullableText("manageRule", ManageRule),
      ReadNested(in, "authAlert", AuthAlert),
      ReadNested(in, "oauth2", OAuth2),
      ReadNested(in, "passwordAuth", PasswordAuth),
      ReadNested(in, "mfa", MFA),
      ReadNested(in, "otp", OTP),
      ReadNested(in, "authToken", AuthToken),
      ReadNested(in, "passwordResetToken", PasswordResetToken),
      ReadNested(in, "emailChangeToken", EmailChangeToken),
      ReadNested(in, "verificationToken", VerificationToken),
      ReadNested(in, "fileToken", FileToken),
      ReadNested(in, "verificationTemplate", VerificationTemplate),
      ReadNested(in, "resetPasswordTemplate", ResetPasswordTemplate),
      ReadNested(in, "confirmEmailChangeTemplate", ConfirmEmailChangeTemplate),
  });
}

Result<> AuthOptions::Validate(const AuthOptionsCheck& check) const {
  Collector errors;
  const AuthOptions* stored = check.stored_system;
  // Calling an empty std::function would throw, so without a validator each rule is accepted
  // unchecked.
  auto rule_error = [&check](const std::string& rule) -> Result<> {
    return check.validate_rule ? check.validate_rule(rule) : Result<>();
  };
  auto system_rule_changed = [](const std::optional<std::string>& a,
                                const std::optional<std::string>& b) { return a != b; };
  const FieldError kSystemRuleChange{"validation_collection_system_rule_change",
                                     "System collection API rule cannot be changed."};

  // For a system collection the comparison with the stored rule comes first, and an optional
  // comparison also sees a switch between none and "". An unchanged rule still goes through the
  // validator.
  if (stored && system_rule_changed(AuthRule, stored->AuthRule)) {
    errors.Add("authRule", kSystemRuleChange);
  } else if (AuthRule) {
    errors.Add("authRule", rule_error(*AuthRule));
  }
  // A manage rule is either none or a real expression. Unlike the auth rule, an empty one is
  // rejected, and that takes precedence over the system collection check.
  if (ManageRule && ManageRule->empty()) {
    errors.Add("manageRule", validation::Required());
  } else if (stored && system_rule_changed(ManageRule, stored->ManageRule)) {
    errors.Add("manageRule", kSystemRuleChange);
  } else if (ManageRule) {
    errors.Add("manageRule", rule_error(*ManageRule));
  }
  errors.Add("authAlert", AuthAlert.Validate());
  errors.Add("passwordAuth", PasswordAuth.Validate());
  errors.Add("oauth2", OAuth2.Validate());
  errors.Add("otp", OTP.Validate());
  errors.Add("mfa", MFA.Validate());
  errors.Add("authToken", AuthToken.Validate());
  errors.Add("passwordResetToken", PasswordResetToken.Validate());
  errors.Add("emailChangeToken", EmailChangeToken.Validate());
  errors.Add("verificationToken", VerificationToken.Validate());
  errors.Add("fileToken", FileToken.Validate());
  errors.Add("verificationTemplate", ValidateTemplateField(VerificationTemplate));
  errors.Add("resetPasswordTemplate", ValidateTemplateField(ResetPasswordTemplate));
  errors.Add("confirmEmailChangeTemplate", ValidateTemplateField(ConfirmEmailChangeTemplate));

  if (MFA.Enabled) {
    // Counts the enabled sign-in methods, since a second factor needs a second method. Password
    // plus OTP gives 2 and passes; password alone gives 1 and puts an error on mfa.enabled.
    int methods = int{PasswordAuth.Enabled} + int{OAuth2.Enabled} + int{OTP.Enabled};
    if (methods < 2) {
      errors.AddInside("mfa", "enabled",
                       FieldError{"validation_mfa_not_enough_auths",
                                  "MFA requires at least 2 auth methods to be enabled."});
    }
  }
  // The rule is checked even while MFA is disabled, so a broken expression cannot be saved and
  // surface later when MFA is switched on.
  if (!MFA.Rule.empty()) {
    if (stored && MFA.Rule != stored->MFA.Rule) {
      errors.AddInside("mfa", "rule", kSystemRuleChange);
    } else {
      errors.AddInside("mfa", "rule", rule_error(MFA.Rule));
    }
  }

  if (PasswordAuth.Enabled) {
    static const std::vector<std::string> kNoIndexes;
    // Without an index list no name can prove to be unique, so the check fails instead of being
    // skipped. The same goes for a null field list, where each name counts as missing.
    const auto& indexes = check.indexes ? *check.indexes : kNoIndexes;
    for (const auto& name : PasswordAuth.IdentityFields) {
      if (name.empty()) continue;
      const std::map<std::string, std::string> params = {{"fieldName", name}};
      if (check.fields == nullptr || !check.fields->GetByName(name)) {
        errors.AddInside("passwordAuth", "identityFields",
                         FieldError{"validation_missing_field",
                                    "Invalid or missing field {{.fieldName}}", params});
        // Both kinds of error share the key identityFields, so the loop stops at the first bad
        // name. For {"email", "username"} with no unique index on username, the one error names
        // username.
        break;
      }
      if (!FindSingleColumnUniqueIndex(indexes, name)) {
        errors.AddInside(
            "passwordAuth", "identityFields",
            FieldError{"validation_missing_unique_constraint",
                       "The field {{.fieldName}} doesn't have a UNIQUE constraint.", params});
        break;
      }
    }
  }
  return errors.Finish();
}

void AuthOptions::ClearUnknownMappedFields(const FieldsList& fields) {
  auto& mapped = OAuth2.MappedFields;
  // Works on pointers to the four members, so clearing a name changes the options themselves. Only
  // the existence of the field is checked, not its type.
  for (std::string* name : {&mapped.Id, &mapped.Name, &mapped.Username, &mapped.AvatarURL}) {
    if (!name->empty() && !fields.GetByName(*name)) name->clear();
  }
}

// Must run before Validate, which would otherwise report each omitted token secret as missing.
// Secrets that the update does supply are left untouched.
void KeepOmittedSecrets(AuthOptions& updated, const AuthOptions& stored) {
  const std::pair<TokenConfig*, const TokenConfig*> tokens[] = {
      {&updated.AuthToken, &stored.AuthToken},
      {&updated.PasswordResetToken, &stored.PasswordResetToken},
      {&updated.EmailChangeToken, &stored.EmailChangeToken},
      {&updated.VerificationToken, &stored.VerificationToken},
      {&updated.FileToken, &stored.FileToken},
  };
  for (auto [to, from] : tokens) {
    if (to->Secret.empty()) to->Secret = from->Secret;
  }
  for (auto& provider : updated.OAuth2.Providers) {
    if (!provider.ClientSecret.empty() || provider.Name.empty()) continue;
    for (const auto& old : stored.OAuth2.Providers) {
      // If the token URL was changed, nothing matches and the client secret stays empty, so
      // validation of an enabled OAuth2 block asks for it again. Two empty token URLs count as
      // equal.
      if (old.Name == provider.Name && old.TokenURL == provider.TokenURL) {
        provider.ClientSecret = old.ClientSecret;
        break;
      }
    }
  }
}

}  // namespace kd::core
