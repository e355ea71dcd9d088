// The auth options of an auth collection: defaults, the stored and public JSON forms, decoding
// over current values, secret carry-over on updates, validation and mapped-field clearing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/auth/auth_options.h"
#include "core/fields/field_password.h"
#include "core/fields/fields_list.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// ApplyDefaults also generates the token secrets, so two calls give different options. A test that
// compares secrets has to hold on to one instance.
AuthOptions Defaults() {
  AuthOptions o;
  o.ApplyDefaults();
  return o;
}

// Any field type serves: only the names matter to the options.
FieldsList FieldsNamed(std::initializer_list<const char*> names) {
  FieldsList fields;
  for (const char* name : names) {
    auto f = std::make_shared<PasswordField>();
    f->SetName(name);
    fields.Add(f);
  }
  return fields;
}

// An empty token_url passes validation for google, as the Validate cases show, while a non-empty
// one has to be a URL.
OAuth2ProviderConfig Provider(std::string name, std::string secret, std::string token_url = "") {
  OAuth2ProviderConfig p;
  p.Name = std::move(name);
  // Built from p.Name because name has already been moved from at this point.
  p.ClientId = "id-" + p.Name;
  p.ClientSecret = std::move(secret);
  p.TokenURL = std::move(token_url);
  return p;
}

// Every key of the JSON value, at any depth.
void CollectKeys(const json::value& v, std::set<std::string>& keys) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.get_object()) {
      keys.insert(std::string(k));
      CollectKeys(child, keys);
    }
  } else if (v.is_array()) {
    // Array elements are searched as well, since the providers form a list and their clientSecret
    // keys would be missed otherwise. Scalars add nothing and end the recursion.
    for (const auto& child : v.get_array()) CollectKeys(child, keys);
  }
}

// The error codes of a failed validation as "key.sub" -> code.
std::map<std::string, std::string> Codes(const Result<>& r) {
  std::map<std::string, std::string> out;
  // A success gives an empty map, so a test expects {} for valid options.
  if (r) return out;
  // The lambda calls itself, which needs a named type here: with auto it could not be used inside
  // its own initializer.
  std::function<void(const validation::Errors&, const std::string&)> walk =
      [&](const validation::Errors& errors, const std::string& prefix) {
        for (const auto& [key, entry] : errors.entries) {
          if (const auto* e = std::get_if<validation::FieldError>(&entry)) {
            out[prefix + key] = e->code;
          } else {
            // A nested group adds its key and a dot to the prefix, so otp, emailTemplate and body
            // become "otp.emailTemplate.body". List positions are keys too, as in
            // "oauth2.providers.1.name".
            walk(*std::get<std::shared_ptr<const validation::Errors>>(entry), prefix + key + ".");
          }
        }
      };
  const auto* errors = r.error().As<validation::Errors>();
  // An error of another kind is returned under "plain" with its message, so that it shows up in
  // the failed comparison instead of looking like an empty, valid result.
  if (errors == nullptr) return {{"plain", r.error().Message()}};
  walk(*errors, "");
  return out;
}

// Gives the email field the unique index that an identity field needs. The name field used in the
// Validate test has none, which is what sets the two apart there.
const std::vector<std::string> kEmailIndex = {
    "CREATE UNIQUE INDEX `idx_email_users` ON `users` (`email`) WHERE `email` != ''"};

TEST(AuthOptionsTest, Defaults) {
  const AuthOptions o = Defaults();
  // For a rule, an empty string and no value are different states: AuthRule starts as set but
  // blank, ManageRule as unset.
  EXPECT_EQ(o.AuthRule, std::optional<std::string>(""));
  EXPECT_EQ(o.ManageRule, std::nullopt);
  EXPECT_TRUE(o.AuthAlert.Enabled);
  EXPECT_EQ(o.AuthAlert.EmailTemplate.Subject, "Login from a new location");
  EXPECT_FALSE(o.OAuth2.Enabled);
  EXPECT_TRUE(o.OAuth2.Providers.empty());
  EXPECT_TRUE(o.PasswordAuth.Enabled);
  EXPECT_EQ(o.PasswordAuth.IdentityFields, std::vector<std::string>{"email"});
  EXPECT_FALSE(o.MFA.Enabled);
  EXPECT_EQ(o.MFA.Duration, 1800);
  EXPECT_EQ(o.MFA.Rule, "");
  EXPECT_FALSE(o.OTP.Enabled);
  EXPECT_EQ(o.OTP.Duration, 180);
  EXPECT_EQ(o.OTP.Length, 8);
  EXPECT_EQ(o.OTP.EmailTemplate.Subject, "OTP for {APP_NAME}");
  EXPECT_NE(o.OTP.EmailTemplate.Body.find("{OTP}"), std::string::npos);
  EXPECT_EQ(o.VerificationTemplate.Subject, "Verify your {APP_NAME} email");
  EXPECT_NE(o.VerificationTemplate.Body.find("{APP_URL}/_/#/auth/confirm-verification/{TOKEN}"),
            std::string::npos);
  EXPECT_EQ(o.ResetPasswordTemplate.Subject, "Reset your {APP_NAME} password");
  EXPECT_NE(o.ResetPasswordTemplate.Body.find("confirm-password-reset/{TOKEN}"), std::string::npos);
  EXPECT_EQ(o.ConfirmEmailChangeTemplate.Subject, "Confirm your {APP_NAME} new email address");
  EXPECT_NE(o.ConfirmEmailChangeTemplate.Body.find("confirm-email-change/{TOKEN}"),
            std::string::npos);

  // Durations are in seconds: 604800 is 7 days, 259200 is 3 days and 1800 is 30 minutes.
  const std::pair<const TokenConfig*, int64_t> tokens[] = {{&o.AuthToken, 604800},
                                                           {&o.PasswordResetToken, 1800},
                                                           {&o.EmailChangeToken, 1800},
                                                           {&o.VerificationToken, 259200},
                                                           {&o.FileToken, 180}};
  // Gathers the secrets of two option sets. Five tokens in each must give 10 entries; a secret
  // shared between tokens or between the sets would make the set smaller.
  std::set<std::string> secrets;
  for (auto [token, duration] : tokens) {
    EXPECT_EQ(token->Duration, duration);
    EXPECT_EQ(token->DurationTime(), std::chrono::seconds(duration));
    EXPECT_EQ(token->Secret.size(), 50u);
    // No position found means that the 50 characters are letters and digits throughout.
    EXPECT_EQ(token->Secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    secrets.insert(token->Secret);
  }
  // Another option set gets secrets of its own.
  const AuthOptions other = Defaults();
  for (const auto* token : {&other.AuthToken, &other.PasswordResetToken, &other.EmailChangeToken,
                            &other.VerificationToken, &other.FileToken}) {
    secrets.insert(token->Secret);
  }
  EXPECT_EQ(secrets.size(), 10u);

  auto fields = FieldsNamed({"email"});
  // The defaults name email as the identity field, so they are valid once the collection has that
  // field and a unique index on it.
  EXPECT_EQ(Codes(o.Validate({.fields = &fields, .indexes = &kEmailIndex})),
            (std::map<std::string, std::string>{}));
}

// The stored form carries the secrets and can be read back into equal options, while the public
// form drops both the token secrets and the providers' client secrets.
TEST(AuthOptionsTest, StoredAndPublicJSON) {
  AuthOptions o = Defaults();
  o.OAuth2.Providers = {Provider("google", "g-secret")};
  o.OAuth2.Providers[0].PKCE = true;
  // Extra holds raw JSON text, which must come out as a nested value and not as a quoted string:
  // the provider output below ends in "extra":{"issuers":["a"]}.
  o.OAuth2.Providers[0].Extra["issuers"] = types::JSONRaw(R"(["a"])");

  const json::object stored = o.ToStoredJSON();
  const json::object pub = o.ToPublicJSON();

  // A Boost.JSON object iterates in insertion order, so this fixes the order in which the keys are
  // written and not just their presence.
  std::vector<std::string> order;
  for (const auto& [k, v] : pub) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "authRule", "manageRule", "authAlert", "oauth2", "passwordAuth", "mfa",
                       "otp", "authToken", "passwordResetToken", "emailChangeToken",
                       "verificationToken", "fileToken", "verificationTemplate",
                       "resetPasswordTemplate", "confirmEmailChangeTemplate"}));

  // The key search covers nested objects and lists. The text search further down adds to it by
  // catching a secret value written under some other key.
  std::set<std::string> public_keys, stored_keys;
  CollectKeys(pub, public_keys);
  CollectKeys(stored, stored_keys);
  EXPECT_FALSE(public_keys.contains("secret"));
  EXPECT_FALSE(public_keys.contains("clientSecret"));
  EXPECT_TRUE(stored_keys.contains("secret"));
  EXPECT_TRUE(stored_keys.contains("clientSecret"));
  const std::string public_text = json::serialize(pub);
  EXPECT_EQ(public_text.find(o.AuthToken.Secret), std::string::npos);
  EXPECT_EQ(public_text.find("g-secret"), std::string::npos);

  EXPECT_EQ(json::serialize(stored.at("authToken")),
            R"({"secret":")" + o.AuthToken.Secret + R"(","duration":604800})");
  EXPECT_EQ(json::serialize(pub.at("authToken")), R"({"duration":604800})");
  EXPECT_EQ(json::serialize(pub.at("oauth2").at("providers")),
            R"([{"pkce":true,"name":"google","clientId":"id-google","authURL":"","tokenURL":"",)"
            R"("userInfoURL":"","displayName":"","extra":{"issuers":["a"]}}])");
  // The blank rule and the unset one stay distinct in JSON, as "" and null, so reading the form
  // back can restore either state.
  EXPECT_EQ(json::serialize(pub.at("authRule")), R"("")");
  EXPECT_EQ(json::serialize(pub.at("manageRule")), "null");
  EXPECT_EQ(json::serialize(Defaults().ToPublicJSON().at("oauth2")),
            R"({"providers":[],"mappedFields":{"id":"","name":"","username":"","avatarURL":""},)"
            R"("enabled":false})");

  // The stored form reads back to the same options.
  AuthOptions read;
  // The target has not had ApplyDefaults called on it, so a default cannot hide a value that the
  // stored form lost.
  ASSERT_TRUE(read.FromJSON(stored));
  EXPECT_EQ(json::serialize(read.ToStoredJSON()), json::serialize(stored));
}

// Decoding merges into the current values. Absent keys keep theirs at nested levels too: sending
// mfa.enabled alone leaves mfa.duration at 1800, and a new template subject leaves the body in
// place. An explicit null is not absence and unsets authRule.
TEST(AuthOptionsTest, FromJSONKeepsAbsentKeys) {
  AuthOptions o = Defaults();
  const std::string secret = o.AuthToken.Secret;
  ASSERT_TRUE(o.FromJSON(json::parse(R"({"mfa":{"enabled":true},"authToken":{"duration":60},
      "manageRule":"@request.auth.id != ''","authRule":null,"otp":{"emailTemplate":{"subject":"S"}}})")
                             .as_object()));
  EXPECT_TRUE(o.MFA.Enabled);
  EXPECT_EQ(o.MFA.Duration, 1800);
  EXPECT_EQ(o.AuthToken.Duration, 60);
  EXPECT_EQ(o.AuthToken.Secret, secret);
  EXPECT_EQ(o.ManageRule, std::optional<std::string>("@request.auth.id != ''"));
  EXPECT_EQ(o.AuthRule, std::nullopt);
  EXPECT_EQ(o.OTP.EmailTemplate.Subject, "S");
  EXPECT_NE(o.OTP.EmailTemplate.Body, "");

  // A value of the wrong type is refused, not converted: a string for a number, an array for an
  // object, a number for a string and a string for a list.
  for (const char* bad :
       {R"({"otp":{"length":"8"}})", R"({"mfa":[]})", R"({"oauth2":{"providers":[{"name":1}]}})",
        R"({"passwordAuth":{"identityFields":"email"}})"}) {
    AuthOptions target = Defaults();
    auto r = target.FromJSON(json::parse(bad).as_object());
    EXPECT_FALSE(r) << bad;
  }
  AuthOptions target = Defaults();
  auto r = target.FromJSON(json::parse(R"({"otp":{"length":"8"}})").as_object());
  ASSERT_FALSE(r);
  // The message has to name the full path of the bad key, so a caller can tell which nested value
  // was refused.
  EXPECT_NE(r.error().Message().find("otp.length"), std::string::npos) << r.error().Message();
}

// An update body carries no secrets (the public form never has them) and may list the providers
// in another order: each provider gets back its own secret, matched by name.
TEST(AuthOptionsTest, KeepOmittedSecretsMatchesProvidersByName) {
  AuthOptions stored = Defaults();
  stored.OAuth2.Enabled = true;
  stored.OAuth2.Providers = {Provider("google", "google-secret"),
                             Provider("github", "github-secret"),
                             Provider("gitlab", "gitlab-secret", "https://gitlab.example.com/t")};

  json::object body = stored.ToPublicJSON();
  auto& providers = body["oauth2"].as_object()["providers"].as_array();
  // Now github comes first and google second, so matching by position would give each the other's
  // secret.
  std::swap(providers[0], providers[1]);
  // A changed tokenURL stops the carry-over even though the name still matches: the stored secret
  // is not passed on to a different endpoint, and gitlab ends up with an empty one.
  providers[2].as_object()["tokenURL"] = "https://evil.example.com/token";
  // A copy of the github entry, which is first after the swap, under a name that the stored
  // options lack. It shows that a new provider starts without a secret.
  json::object discord = providers[0].as_object();
  discord["name"] = "discord";
  providers.push_back(discord);
  // A secret that the body does carry wins over the stored one.
  body["fileToken"].as_object()["secret"] = "a-brand-new-secret-of-enough-length-0123";

  AuthOptions updated = stored;
  ASSERT_TRUE(updated.FromJSON(body));
  // Runs after decoding, because only then is it known which secrets the body left out and which
  // providers it lists.
  KeepOmittedSecrets(updated, stored);

  ASSERT_EQ(updated.OAuth2.Providers.size(), 4u);
  std::map<std::string, std::string> got;
  for (const auto& p : updated.OAuth2.Providers) got[p.Name] = p.ClientSecret;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"github", "github-secret"},
                                                     {"google", "google-secret"},
                                                     {"gitlab", ""},
                                                     {"discord", ""}}));
  // The providers keep the order of the update body, not that of the stored options.
  EXPECT_EQ(updated.OAuth2.Providers[0].Name, "github");
  EXPECT_EQ(updated.AuthToken.Secret, stored.AuthToken.Secret);
  EXPECT_EQ(updated.VerificationToken.Secret, stored.VerificationToken.Secret);
  EXPECT_EQ(updated.FileToken.Secret, "a-brand-new-secret-of-enough-length-0123");
}

// Each case changes a fresh set of defaults and lists the complete set of expected errors, so an
// extra error fails the case just as a missing one does. An empty map means that the options are
// valid.
TEST(AuthOptionsTest, Validate) {
  struct Case {
    const char* name;
    std::function<void(AuthOptions&)> change;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"mfa with one method",
       [](AuthOptions& o) { o.MFA.Enabled = true; },
       {{"mfa.enabled", "validation_mfa_not_enough_auths"}}},
      {"mfa with two methods",
       [](AuthOptions& o) {
         o.MFA.Enabled = true;
         // Password sign-in is on by default, so OTP is the second method that MFA asks for.
         o.OTP.Enabled = true;
       },
       {}},
      {"mfa duration and methods",
       [](AuthOptions& o) {
         o.MFA.Enabled = true;
         // Both problems are reported together: the check does not stop at the first error within
         // a group.
         o.MFA.Duration = 5;
       },
       {{"mfa.duration", "validation_min_greater_equal_than_required"},
        {"mfa.enabled", "validation_mfa_not_enough_auths"}}},
      {"token rules",
       [](AuthOptions& o) {
         o.AuthToken.Secret = "short";
         // Zero counts as missing and gives "required", while the large value on the next line
         // exceeds the upper bound, so the two durations fail with different codes.
         o.FileToken.Duration = 0;
         o.EmailChangeToken.Duration = 94670857;
       },
       {{"authToken.secret", "validation_length_out_of_range"},
        {"fileToken.duration", "validation_required"},
        {"emailChangeToken.duration", "validation_max_less_equal_than_required"}}},
      {"otp rules",
       [](AuthOptions& o) {
         o.OTP.Enabled = true;
         o.OTP.Length = 3;
         o.OTP.EmailTemplate.Body = "";
       },
       {{"otp.length", "validation_min_greater_equal_than_required"},
        {"otp.emailTemplate.body", "validation_required"}}},
      {"templates",
       [](AuthOptions& o) {
         // A wholly empty template gives one error under its own key. If just one part is blank,
         // the error moves down to that part, here the subject.
         o.VerificationTemplate = {};
         o.ResetPasswordTemplate.Subject = "";
       },
       {{"verificationTemplate", "validation_required"},
        {"resetPasswordTemplate.subject", "validation_required"}}},
      {"manage rule blank",
       [](AuthOptions& o) { o.ManageRule = ""; },
       {{"manageRule", "validation_required"}}},
      {"providers",
       [](AuthOptions& o) {
         o.OAuth2.Enabled = true;
         // The positions in the errors count from 0: the second google is the duplicate at 1,
         // "nope" at 2 is both unknown and without a secret, and github at 3 has a malformed token
         // URL. The first google passes.
         o.OAuth2.Providers = {Provider("google", "s"), Provider("google", "s"),
                               Provider("nope", ""), Provider("github", "s", "not a url")};
       },
       {{"oauth2.providers.1.name", "validation_duplicated_provider"},
        {"oauth2.providers.2.name", "validation_missing_provider"},
        {"oauth2.providers.2.clientSecret", "validation_required"},
        {"oauth2.providers.3.tokenURL", "validation_is_url"}}},
      {"providers unchecked while disabled",
       [](AuthOptions& o) { o.OAuth2.Providers = {Provider("nope", "")}; },
       {}},
      {"identity field missing",
       [](AuthOptions& o) {
         // The collection has email and name, so username is a missing field. The next case names
         // a field that exists but has no unique index, which gives another code.
         o.PasswordAuth.IdentityFields = {"email", "username"};
       },
       {{"passwordAuth.identityFields", "validation_missing_field"}}},
      {"identity field without unique index",
       [](AuthOptions& o) { o.PasswordAuth.IdentityFields = {"name"}; },
       {{"passwordAuth.identityFields", "validation_missing_unique_constraint"}}},
      {"no identity field",
       [](AuthOptions& o) {
         // Blank names do not count, so two of them are treated like an empty list.
         o.PasswordAuth.IdentityFields = {"", ""};
       },
       {{"passwordAuth.identityFields", "validation_required"}}},
      {"identity fields unchecked while disabled",
       [](AuthOptions& o) {
         o.PasswordAuth.Enabled = false;
         o.OAuth2.Enabled = true;
         o.PasswordAuth.IdentityFields = {"nothing"};
       },
       {}},
  };
  auto fields = FieldsNamed({"email", "name"});
  for (const auto& c : cases) {
    AuthOptions o = Defaults();
    c.change(o);
    EXPECT_EQ(Codes(o.Validate({.fields = &fields, .indexes = &kEmailIndex})), c.want) << c.name;
  }

  // Filter rules are checked by the collection's rule checker; a system collection keeps them.
  AuthOptions o = Defaults();
  o.AuthRule = "bad(";
  o.MFA.Rule = "verified = true";
  auto check_rule = [](const std::string& rule) -> Result<> {
    if (rule == "bad(")
      return Fail(validation::FieldError{"validation_invalid_rule", "x"}.ToError());
    return {};
  };
  EXPECT_EQ(
      Codes(o.Validate({.fields = &fields, .indexes = &kEmailIndex, .validate_rule = check_rule})),
      (std::map<std::string, std::string>{{"authRule", "validation_invalid_rule"}}));
  // With stored system options given, the rules are compared with those. Both authRule and
  // mfa.rule differ from the blank defaults and are refused as changes, and for authRule this code
  // takes the place of the invalid rule error seen above.
  const AuthOptions system = Defaults();
  EXPECT_EQ(Codes(o.Validate({.fields = &fields,
                              .indexes = &kEmailIndex,
                              .validate_rule = check_rule,
                              .stored_system = &system})),
            (std::map<std::string, std::string>{
                {"authRule", "validation_collection_system_rule_change"},
                {"mfa.rule", "validation_collection_system_rule_change"}}));
}

TEST(AuthOptionsTest, ClearUnknownMappedFields) {
  AuthOptions o = Defaults();
  // Username is mapped to "Name" while the field is called "name": the match is case-sensitive, so
  // this mapping is cleared and the one for Name stays.
  o.OAuth2.MappedFields = {.Id = "", .Name = "name", .Username = "Name", .AvatarURL = "avatar"};
  o.ClearUnknownMappedFields(FieldsNamed({"name", "avatar"}));
  EXPECT_EQ(o.OAuth2.MappedFields.Name, "name");
  EXPECT_EQ(o.OAuth2.MappedFields.Username, "");
  EXPECT_EQ(o.OAuth2.MappedFields.AvatarURL, "avatar");
  // With an empty field list no mapping can match, so the remaining ones are cleared too.
  o.ClearUnknownMappedFields(FieldsNamed({}));
  EXPECT_EQ(o.OAuth2.MappedFields.Name, "");
  EXPECT_EQ(o.OAuth2.MappedFields.AvatarURL, "");
}

TEST(AuthOptionsTest, TemplateResolveAndProviderLookup) {
  // {TOKEN} appears twice in the body to show that repeated placeholders are replaced as well, not
  // just the first.
  EmailTemplate t{"Hi {APP_NAME}", "<p>{APP_NAME}: {TOKEN} {TOKEN}</p>"};
  auto [subject, body] = t.Resolve({{"{APP_NAME}", "Acme"}, {"{TOKEN}", "t-1"}});
  EXPECT_EQ(subject, "Hi Acme");
  EXPECT_EQ(body, "<p>Acme: t-1 t-1</p>");

  OAuth2Config c;
  // Validation reports duplicate names, but the lookup still has to choose: the first entry wins.
  // The name must match in case, so "Google" finds nothing and gives null.
  c.Providers = {Provider("google", "a"), Provider("google", "b")};
  ASSERT_NE(c.GetProviderConfig("google"), nullptr);
  EXPECT_EQ(c.GetProviderConfig("google")->ClientSecret, "a");
  EXPECT_EQ(c.GetProviderConfig("Google"), nullptr);
}

}  // namespace
}  // namespace kd::core
