/*
 * Tests the settings document first by itself and then with a database behind it. The first tests
 * use plain Settings values: their JSON forms, merging, validation codes and the choice of a rate
 * limit rule. The fixture tests go through an app, where ReloadSettings fills the in-memory
 * settings from the "_params" row and SaveSettings writes the row and causes a reload. Some of
 * them open a second app on the same data directory, with or without an encryption key, to show
 * what the row really holds. Many expected values, such as rule indexes, rest on the default
 * settings.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/db/system_tables.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "support/db_fixture.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using validation::Errors;
using validation::FieldError;

// The validation error at the path inside a failed result, or null.
const FieldError* ErrorAt(const Result<>& r, const std::vector<std::string>& path) {
  if (r) return nullptr;
  // An error of another kind is expected to give null here, which ends the loop before it starts
  // and makes the function return null.
  const Errors* errors = r.error().As<Errors>();
  for (size_t i = 0; errors != nullptr && i < path.size(); ++i) {
    auto it = errors->entries.find(path[i]);
    if (it == errors->entries.end()) return nullptr;
    // Only the last path part may be a field error; the parts before it must lead to nested
    // errors. For {"rateLimits", "rules", "4", "label"} the loop goes down three levels and reads
    // "label" in the fourth. A nested group at the end of the path gives null.
    if (i + 1 == path.size()) return std::get_if<FieldError>(&it->second);
    auto* nested = std::get_if<std::shared_ptr<const Errors>>(&it->second);
    errors = nested != nullptr ? nested->get() : nullptr;
  }
  // Reached for a path that is empty or that goes on below a field error.
  return nullptr;
}

TEST(SettingsTest, DefaultsAreValidAndWrittenInDocumentOrder) {
  Settings s;
  EXPECT_TRUE(s.Validate()) << s.Validate().error().Message();
  EXPECT_TRUE(s.IsNew());
  EXPECT_EQ(s.PK(), "settings");
  EXPECT_EQ(s.TableName(), "_params");
  // The exact text fixes both the defaults and the key order. Empty secrets are left out of this
  // form altogether, so there is no "password" or "secret" key here.
  EXPECT_EQ(s.String(),
            R"({"smtp":{"enabled":false,"port":587,"host":"smtp.example.com","username":"",)"
            R"("authMethod":"","tls":false,"localName":""},"backups":{"cron":"","cronMaxKeep":3,)"
            R"("s3":{"enabled":false,"bucket":"","region":"","endpoint":"","accessKey":"",)"
            R"("forcePathStyle":false}},"s3":{"enabled":false,"bucket":"","region":"",)"
            R"("endpoint":"","accessKey":"","forcePathStyle":false},"meta":{"appName":"Acme",)"
            R"("appURL":"http://127.0.0.1:8090","senderName":"Support",)"
            R"("senderAddress":"support@example.com","hideControls":false},"rateLimits":)"
            R"({"rules":[{"label":"*:auth","audience":"","duration":3,"maxRequests":2},)"
            R"({"label":"*:create","audience":"","duration":5,"maxRequests":20},)"
            R"({"label":"/api/batch","audience":"","duration":1,"maxRequests":3},)"
            R"({"label":"/api/","audience":"","duration":10,"maxRequests":300}],)"
            R"("enabled":false},"trustedProxy":{"headers":[],"useLeftmostIP":false,"ips":[]},)"
            R"("batch":{"enabled":false,"maxRequests":50,"timeout":3,"maxBodySize":0},)"
            R"("logs":{"maxDays":5,"minLevel":0,"logIP":true,"logAuthId":false}})");
}

TEST(SettingsTest, SecretsNeverInClientJSONAndKeptByMerge) {
  Settings s;
  s.SMTP.Password = "smtp-pass-1";
  s.S3.Secret = "s3-secret-2";
  s.Backups.S3.Secret = "backup-secret-3";
  const std::string out = s.ToJSON();
  // Looks for the key names as well as the values, so the client form may not even hint at a
  // secret with an empty entry.
  for (const char* secret :
       {"smtp-pass-1", "s3-secret-2", "backup-secret-3", "password", "\"secret\""}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(s.String().find("backup-secret-3"), std::string::npos);  // stored form keeps them

  // A client echoing the masked document back with one change keeps every secret.
  Settings edited;
  // The masked document must be accepted as input on its own, as clients send back what they
  // received.
  ASSERT_TRUE(edited.MergeJSON(out));
  Settings stored = s;
  ASSERT_TRUE(stored.MergeJSON(R"({"meta":{"appName":"Renamed"}})"));
  // Keys absent from the document leave the current values alone. The masked form has no secret
  // keys, so the secrets set at the top survive the merge.
  ASSERT_TRUE(stored.MergeJSON(out));
  EXPECT_EQ(stored.SMTP.Password, "smtp-pass-1");
  EXPECT_EQ(stored.S3.Secret, "s3-secret-2");
  EXPECT_EQ(stored.Backups.S3.Secret, "backup-secret-3");

  Settings partial = s;
  // The same holds inside a group: changing "appName" leaves "senderName" next to it at its
  // default.
  ASSERT_TRUE(partial.MergeJSON(R"({"meta":{"appName":"Only"}})"));
  EXPECT_EQ(partial.Meta.AppName, "Only");
  EXPECT_EQ(partial.Meta.SenderName, "Support");
  EXPECT_EQ(partial.SMTP.Password, "smtp-pass-1");

  // A bad value changes nothing, not even the keys before it.
  Settings before = partial;
  // "appName" is valid and comes before the bad timeout, so the merge would leave a half-applied
  // document if it wrote values as it went.
  EXPECT_FALSE(partial.MergeJSON(R"({"meta":{"appName":"X"},"batch":{"timeout":"slow"}})"));
  EXPECT_EQ(partial.String(), before.String());

  Settings clone_source = s;
  // Clone carries over the not-new state along with the values. Merge copies the values, secrets
  // included, but leaves the target's own state, so "merged" still counts as new.
  clone_source.MarkAsNotNew();
  auto clone = clone_source.Clone();
  EXPECT_FALSE(clone->IsNew());
  EXPECT_EQ(clone->String(), clone_source.String());
  Settings merged;
  merged.Merge(clone_source);
  EXPECT_TRUE(merged.IsNew());
  EXPECT_EQ(merged.String(), clone_source.String());
}

TEST(SettingsTest, ValidationCodes) {
  struct Case {
    const char* name;
    // Applied to default settings, which are valid, so the expected error comes from this change.
    std::function<void(Settings&)> change;
    // Keys from the outermost group inward; list positions are written as text, counted from 0.
    std::vector<std::string> path;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"trusted proxy entry that is neither an address nor a range",
       [](Settings& s) {
         // The error belongs at index 1: an IPv4 range has at most 32 prefix bits, so /33 is out
         // of range. The range before it and the single address after it are accepted.
         s.TrustedProxy.IPs = {"10.0.0.0/8", "10.0.0.0/33", "::1"};
       },
       {"trustedProxy", "ips", "1"},
       "validation_invalid_ip_range"},
      {"smtp host required",
       [](Settings& s) {
         // The host is required because SMTP is enabled here.
         s.SMTP.Enabled = true;
         s.SMTP.Host = "";
       },
       {"smtp", "host"},
       "validation_required"},
      {"smtp port required",
       [](Settings& s) {
         s.SMTP.Enabled = true;
         // Zero counts as missing for a required number, so the code is the "required" one and not
         // a range error.
         s.SMTP.Port = 0;
       },
       {"smtp", "port"},
       "validation_required"},
      {"smtp bad host",
       [](Settings& s) { s.SMTP.Host = "not a host"; },
       {"smtp", "host"},
       "validation_is_host"},
      {"smtp auth method",
       [](Settings& s) { s.SMTP.AuthMethod = "CRAM"; },
       {"smtp", "authMethod"},
       "validation_in_invalid"},
      {"smtp local name",
       [](Settings& s) { s.SMTP.LocalName = "-bad-"; },
       {"smtp", "localName"},
       "validation_is_domain"},
      {"s3 enabled needs secret",
       [](Settings& s) { s.S3.Enabled = true; },
       {"s3", "secret"},
       "validation_required"},
      {"s3 endpoint url",
       [](Settings& s) { s.S3.Endpoint = "nope"; },
       {"s3", "endpoint"},
       "validation_is_url"},
      {"backups cron",
       [](Settings& s) { s.Backups.Cron = "61 * * * *"; },
       {"backups", "cron"},
       "validation_invalid_cron"},
      {"backups keep",
       [](Settings& s) {
         // A backup schedule makes the number of kept backups required, and 0 counts as missing.
         // The next case shows that a negative number fails even without a schedule.
         s.Backups.Cron = "0 0 * * *";
         s.Backups.CronMaxKeep = 0;
       },
       {"backups", "cronMaxKeep"},
       "validation_required"},
      {"backups keep min",
       [](Settings& s) { s.Backups.CronMaxKeep = -1; },
       {"backups", "cronMaxKeep"},
       "validation_min_greater_equal_than_required"},
      {"backups s3",
       [](Settings& s) { s.Backups.S3.Enabled = true; },
       {"backups", "s3", "bucket"},
       "validation_required"},
      {"meta name",
       [](Settings& s) { s.Meta.AppName = ""; },
       {"meta", "appName"},
       "validation_required"},
      {"meta name length",
       [](Settings& s) { s.Meta.AppName = std::string(256, 'a'); },
       {"meta", "appName"},
       "validation_length_out_of_range"},
      {"meta url",
       [](Settings& s) { s.Meta.AppURL = "localhost"; },
       {"meta", "appURL"},
       "validation_is_url"},
      {"meta sender",
       [](Settings& s) { s.Meta.SenderAddress = "nobody"; },
       {"meta", "senderAddress"},
       "validation_is_email"},
      {"rules required",
       [](Settings& s) {
         // An empty rule list is an error once rate limits are enabled.
         s.RateLimits.Enabled = true;
         s.RateLimits.Rules = {};
       },
       {"rateLimits", "rules"},
       "validation_required"},
      {"rule label",
       [](Settings& s) { s.RateLimits.Rules[1].Label = "a b c"; },
       {"rateLimits", "rules", "1", "label"},
       "validation_match_invalid"},
      {"rule audience",
       [](Settings& s) { s.RateLimits.Rules[0].Audience = "@admin"; },
       {"rateLimits", "rules", "0", "audience"},
       "validation_in_invalid"},
      {"rule duration",
       [](Settings& s) { s.RateLimits.Rules[2].Duration = -1; },
       {"rateLimits", "rules", "2", "duration"},
       "validation_min_greater_equal_than_required"},
      {"rule conflict",
       [](Settings& s) {
         // The four defaults take indexes 0 to 3, so this rule is number 4. It conflicts with the
         // first default, which has the same label and an empty audience, and the error is put on
         // the later rule.
         s.RateLimits.Rules.push_back({"*:auth", "@guest", 1, 1});
       },
       {"rateLimits", "rules", "4", "label"},
       "validation_conflicting_rate_limit_rule"},
      {"batch timeout",
       [](Settings& s) {
         s.Batch.Enabled = true;
         // The default timeout is 3; once batch is enabled, 0 is treated as missing.
         s.Batch.Timeout = 0;
       },
       {"batch", "timeout"},
       "validation_required"},
      {"batch body",
       [](Settings& s) { s.Batch.MaxBodySize = -1; },
       {"batch", "maxBodySize"},
       "validation_min_greater_equal_than_required"},
      {"logs days",
       [](Settings& s) { s.Logs.MaxDays = -1; },
       {"logs", "maxDays"},
       "validation_min_greater_equal_than_required"},
  };
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    // The result is kept in a variable because the pointer from ErrorAt points into the error it
    // holds.
    auto r = s.Validate();
    const FieldError* e = ErrorAt(r, c.path);
    // ASSERT rather than EXPECT, since the next line reads through the pointer.
    ASSERT_NE(e, nullptr) << c.name << ": " << (r ? "valid" : r.error().Message());
    EXPECT_EQ(e->code, c.code) << c.name;
  }

  Settings conflict;
  conflict.RateLimits.Rules.push_back({"*:auth", "@guest", 1, 1});
  // The pointer is used within the expression that creates the result, so the temporary is still
  // alive. The rendered message has the label of the offending rule filled in.
  EXPECT_EQ(ErrorAt(conflict.Validate(), {"rateLimits", "rules", "4", "label"})->Rendered(),
            "Rate limit rule configuration with label *:auth already exists or conflicts with "
            "another rule.");
  Settings enabled_ok;
  enabled_ok.SMTP.Enabled = true;
  // Enabling S3 makes values such as the bucket and the secret required, so all of them are given.
  // SMTP passes with its default host and port.
  enabled_ok.S3 = {true, "b", "r", "https://s3.example.com", "k", "s", true};
  enabled_ok.Backups.Cron = "0 0 * * *";
  EXPECT_TRUE(enabled_ok.Validate());
}

TEST(SettingsTest, FindRateLimitRule) {
  RateLimitsConfig limits;
  // No rule has this exact path. "/api/" matches as a prefix, while "/api/batch" does not.
  auto api = limits.FindRateLimitRule({"/api/collections/posts/records"});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Label, "/api/");
  // The defaults have no "posts:auth" rule, so the wildcard label is the one found. Its duration
  // of 3 is read as seconds.
  auto auth = limits.FindRateLimitRule({"posts:auth", "*:auth"});
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Label, "*:auth");
  EXPECT_EQ(auth->DurationTime(), std::chrono::seconds(3));
  // With the audience limited to "@guest", the default rule, whose audience is empty, is not
  // returned.
  EXPECT_FALSE(limits.FindRateLimitRule({"*:auth"}, {"@guest"}));
  EXPECT_FALSE(limits.FindRateLimitRule({"/other"}));
}

class SettingsAppTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Creates just the table and loads nothing, so that the tests can watch the first load
    // themselves.
    ASSERT_TRUE(CreateParamsTable(*app_->NonconcurrentDB()));
  }
  void TearDown() override {
    // The second app works in the same temporary data directory, so it is shut down before the
    // base fixture cleans up.
    if (app2_) (void)app2_->ResetBootstrapState();
    // Environment variables belong to the whole process, so a key left behind would reach later
    // tests.
    unsetenv(kEnv);
    AppFixture::TearDown();
  }

  // A second application on the same data directory, reading its key from kEnv.
  App& EncryptedApp() {
    BaseAppConfig config;
    config.DataDir = tmp_.Join("data");
    // This is the name of the variable and not the key itself, so a test sets the variable before
    // the app needs the key.
    config.EncryptionEnv = kEnv;
    app2_ = std::make_unique<App>(NewBaseApp(config));
    EXPECT_TRUE(app2_->Bootstrap());
    // The fixture owns the app; the reference holds until app2_ is replaced or the fixture is
    // destroyed.
    return *app2_;
  }

  std::string StoredValue() {
    std::string value;
    // Reads through app_, which is not given the encryption variable here, so the column comes
    // back exactly as stored.
    EXPECT_TRUE(app_->DB()
                    ->Select({"value"})
                    .From({"_params"})
                    .Where(dbx::HashExp({{"id", dbx::Value{std::string("settings")}}}))
                    .Row(value));
    return value;
  }

  static constexpr char kEnv[] = "KD_SETTINGS_TEST_KEY";
  std::unique_ptr<App> app2_;
};

TEST_F(SettingsAppTest, FirstLoadStoresDefaultsAndSavesRoundTrip) {
  int reloads = 0;
  app_->OnSettingsReload().BindFunc([&](SettingsReloadEvent& e) {
    ++reloads;
    return e.Next();
  });
  ASSERT_TRUE(ReloadSettings(*app_));
  // Storing the defaults and loading them counts as one reload, not two.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(StoredValue(), Settings().String());
  EXPECT_FALSE(app_->Settings()->IsNew());

  auto changed = app_->Settings()->Clone();
  changed->Meta.AppName = "Stored";
  changed->SMTP.Password = "pw";
  ASSERT_TRUE(SaveSettings(*app_, *changed));
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(app_->Settings()->Meta.AppName, "Stored");

  // A fresh application on the same database reads what was stored.
  BaseAppConfig config;
  config.DataDir = tmp_.Join("data");
  // A separate App has none of the first one's settings in memory, so "Stored" and the password
  // can only come from the database.
  app2_ = std::make_unique<App>(NewBaseApp(config));
  ASSERT_TRUE(app2_->Bootstrap());
  ASSERT_TRUE(ReloadSettings(*app2_));
  EXPECT_EQ(app2_->Settings()->Meta.AppName, "Stored");
  EXPECT_EQ(app2_->Settings()->SMTP.Password, "pw");

  auto invalid = app_->Settings()->Clone();
  invalid->Meta.AppName = "";
  // Validation refuses the empty name, and the settings in memory stay as they were.
  EXPECT_FALSE(SaveSettings(*app_, *invalid));
  EXPECT_EQ(app_->Settings()->Meta.AppName, "Stored");

  // A reload handler that stops the chain keeps the current settings.
  app_->OnSettingsReload().BindFunc([](SettingsReloadEvent&) -> Result<> { return Fail("stop"); });
  // The handler's error comes out as the failure of the reload itself.
  EXPECT_FALSE(ReloadSettings(*app_));
}

TEST_F(SettingsAppTest, EncryptedRowNeedsTheKey) {
  // Set before the app is created, so that the first load already stores the defaults in encrypted
  // form.
  setenv(kEnv, "0123456789abcdef0123456789abcdef", 1);
  App& encrypted = EncryptedApp();
  ASSERT_TRUE(ReloadSettings(encrypted));
  auto changed = encrypted.Settings()->Clone();
  changed->SMTP.Password = "hidden-pw";
  ASSERT_TRUE(SaveSettings(encrypted, *changed));

  const std::string stored = StoredValue();
  EXPECT_EQ(stored.find("hidden-pw"), std::string::npos);
  EXPECT_EQ(stored.find('{'), std::string::npos);  // not readable JSON

  // With the right key in place the row can be read back, which shows that the failures below come
  // from the key and not from the row.
  ASSERT_TRUE(ReloadSettings(encrypted));
  EXPECT_EQ(encrypted.Settings()->SMTP.Password, "hidden-pw");

  // One round removes the variable and the other puts in a different key of the same length.
  for (const char* key : {"", "ffffffffffffffffffffffffffffffff"}) {
    if (*key == '\0') {
      unsetenv(kEnv);
    } else {
      setenv(kEnv, key, 1);
    }
    // The app is not rebuilt between rounds, so the reload has to pick up the variable's present
    // state.
    auto r = ReloadSettings(encrypted);
    ASSERT_FALSE(r) << key;
    // The message names the variable, so whoever runs the app can see which setting to look at.
    EXPECT_NE(r.error().Message().find(
                  "invalid settings db data or missing encryption key \"KD_SETTINGS_TEST_KEY\""),
              std::string::npos)
        << r.error().Message();
    EXPECT_EQ(StoredValue(), stored);  // left as it was, no defaults over it
  }
}

}  // namespace
}  // namespace kd::core
