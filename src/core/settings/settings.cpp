/*
 * Converts the application settings to and from JSON, validates them, and loads and saves them as
 * a single database row. ReloadSettings reads the row, decodes it over the current settings,
 * decrypting when needed, and installs the result in the app. SaveSettings goes the other way: it
 * saves a copy, whose columns DBExport supplies. Both JSON forms share WriteAll, but String keeps
 * the secrets for storage while ToJSON leaves them out. The is-new flag decides between insert and
 * update, so reload and save keep it in step with the row.
 */
#include "core/settings/settings.h"

#include <arpa/inet.h>

#include <boost/json/value.hpp>
#include <cstdlib>
#include <regex>

#include "core/app/app.h"
#include "core/app/base_app.h"
#include "core/app/events.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"
#include "tools/cron/schedule.h"
#include "tools/router/ip.h"
#include "tools/security/encrypt.h"
#include "tools/types/datetime.h"
#include "tools/types/json_text.h"
#include "tools/types/quote.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

namespace json = boost::json;
using validation::Collector;
using validation::FieldError;

// ---- JSON reading: absent keys keep the current value; a key of the wrong type is an error.

Result<> ReadBool(const json::object& o, std::string_view key, bool& out) {
  // An explicit null counts as a wrong type here and in the number and text readers, whereas lists
  // and groups accept it.
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return Failf("{}: expected a boolean", key);
  out = v->get_bool();
  return {};
}

// A double passes when converting it to Int and back gives the same number: 5.0 reads as 5, while
// 5.5 is an error.
template <class Int>
Result<> ReadInt(const json::object& o, std::string_view key, Int& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_int64()) {
    out = static_cast<Int>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<Int>(v->get_uint64());
  } else if (v->is_double() &&
             v->get_double() == static_cast<double>(static_cast<Int>(v->get_double()))) {
    out = static_cast<Int>(v->get_double());
  } else {
    return Failf("{}: expected an integer", key);
  }
  return {};
}

Result<> ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Failf("{}: expected a string", key);
  out = std::string(v->get_string());
  return {};
}

// Replaces the whole list instead of appending to it, and null empties it.
Result<> ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  std::vector<std::string> list;
  if (!v->is_null()) {
    if (!v->is_array()) return Failf("{}: expected a list", key);
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Failf("{}: expected a list of strings", key);
      list.emplace_back(item.get_string());
    }
  }
  // Assigned only after every item has passed, so a bad item leaves the old list as it was.
  out = std::move(list);
  return {};
}

// The group object under key, or null when absent.
Result<const json::object*> Group(const json::object& o, std::string_view key) {
  // A null group counts as absent and changes nothing. The returned pointer borrows from o, so the
  // parsed document must stay alive while it is used.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return Failf("{}: expected an object", key);
  return &v->get_object();
}

// Returns the failure from the enclosing function or lambda, which must therefore return Result<>
// itself. The do/while makes each use a single statement.
#define KD_TRY(expr)                      \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// Serves both the top-level "s3" group and the one inside "backups". Fields read before a failing
// one are already overwritten, so callers work on a copy, as MergeJSON does.
Result<> ReadS3(const json::object& o, S3Config& s) {
  KD_TRY(ReadBool(o, "enabled", s.Enabled));
  KD_TRY(ReadString(o, "bucket", s.Bucket));
  KD_TRY(ReadString(o, "region", s.Region));
  KD_TRY(ReadString(o, "endpoint", s.Endpoint));
  KD_TRY(ReadString(o, "accessKey", s.AccessKey));
  KD_TRY(ReadString(o, "secret", s.Secret));
  KD_TRY(ReadBool(o, "forcePathStyle", s.ForcePathStyle));
  return {};
}

// The given list replaces the current rules as a whole; rules are not merged by label. Null
// empties the list.
Result<> ReadRules(const json::object& o, std::vector<RateLimitRule>& out) {
  const json::value* v = o.if_contains("rules");
  if (v == nullptr) return {};
  std::vector<RateLimitRule> rules;
  if (!v->is_null()) {
    if (!v->is_array()) return Fail("rules: expected a list");
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) return Fail("rules: expected a list of objects");
      // Starts from the defaults of RateLimitRule, so keys left out of an item do not inherit from
      // the rule formerly at that position.
      RateLimitRule rule;
      const auto& r = item.get_object();
      KD_TRY(ReadString(r, "label", rule.Label));
      KD_TRY(ReadString(r, "audience", rule.Audience));
      KD_TRY(ReadInt(r, "duration", rule.Duration));
      KD_TRY(ReadInt(r, "maxRequests", rule.MaxRequests));
      rules.push_back(std::move(rule));
    }
  }
  out = std::move(rules);
  return {};
}

// Applies the groups present in o to s and ignores keys it does not know. It stops at the first
// error with the earlier groups already applied, so s must be a scratch copy.
Result<> ReadAll(const json::object& o, Settings& s) {
  auto group = [&](std::string_view key, auto&& fn) -> Result<> {
    auto g = Group(o, key);
    if (!g) return Fail(g.error());
    if (*g == nullptr) return {};
    auto r = fn(**g);
    // Names the group in the error, since the readers mention only the key inside it: "port" alone
    // would not say where it belongs.
    if (!r) return Wrap(r.error(), key);
    return {};
  };
  KD_TRY(group("smtp", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadBool(g, "enabled", s.SMTP.Enabled));
    KD_TRY(ReadInt(g, "port", s.SMTP.Port));
    KD_TRY(ReadString(g, "host", s.SMTP.Host));
    KD_TRY(ReadString(g, "username", s.SMTP.Username));
    KD_TRY(ReadString(g, "password", s.SMTP.Password));
    KD_TRY(ReadString(g, "authMethod", s.SMTP.AuthMethod));
    KD_TRY(ReadBool(g, "tls", s.SMTP.TLS));
    return ReadString(g, "localName", s.SMTP.LocalName);
  }));
  KD_TRY(group("backups", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadString(g, "cron", s.Backups.Cron));
    KD_TRY(ReadInt(g, "cronMaxKeep", s.Backups.CronMaxKeep));
    auto s3 = Group(g, "s3");
    if (!s3) return Fail(s3.error());
    // The nested group bypasses the helper above, so it repeats the null test and adds its own
    // "s3" name; the helper then adds "backups".
    if (*s3 != nullptr) {
      if (auto r = ReadS3(**s3, s.Backups.S3); !r) return Wrap(r.error(), "s3");
    }
    return {};
  }));
  KD_TRY(group("s3", [&](const json::object& g) { return ReadS3(g, s.S3); }));
  KD_TRY(group("meta", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadString(g, "appName", s.Meta.AppName));
    KD_TRY(ReadString(g, "appURL", s.Meta.AppURL));
    KD_TRY(ReadString(g, "senderName", s.Meta.SenderName));
    KD_TRY(ReadString(g, "senderAddress", s.Meta.SenderAddress));
    return ReadBool(g, "hideControls", s.Meta.HideControls);
  }));
  KD_TRY(group("rateLimits", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadRules(g, s.RateLimits.Rules));
    return ReadBool(g, "enabled", s.RateLimits.Enabled);
  }));
  KD_TRY(group("trustedProxy", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadStrings(g, "headers", s.TrustedProxy.Headers));
    KD_TRY(ReadStrings(g, "ips", s.TrustedProxy.IPs));
    return ReadBool(g, "useLeftmostIP", s.TrustedProxy.UseLeftmostIP);
  }));
  KD_TRY(group("batch", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadBool(g, "enabled", s.Batch.Enabled));
    KD_TRY(ReadInt(g, "maxRequests", s.Batch.MaxRequests));
    KD_TRY(ReadInt(g, "timeout", s.Batch.Timeout));
    return ReadInt(g, "maxBodySize", s.Batch.MaxBodySize);
  }));
  KD_TRY(group("logs", [&](const json::object& g) -> Result<> {
    KD_TRY(ReadInt(g, "maxDays", s.Logs.MaxDays));
    KD_TRY(ReadInt(g, "minLevel", s.Logs.MinLevel));
    KD_TRY(ReadBool(g, "logIP", s.Logs.LogIP));
    return ReadBool(g, "logAuthId", s.Logs.LogAuthId);
  }));
  return {};
}

#undef KD_TRY

// ---- JSON writing, in the document's key order

json::object WriteS3(const S3Config& s) {
  json::object o;
  o["enabled"] = s.Enabled;
  o["bucket"] = s.Bucket;
  o["region"] = s.Region;
  o["endpoint"] = s.Endpoint;
  o["accessKey"] = s.AccessKey;
  // Left out when empty, not written as "". Because reading keeps the current value for an absent
  // key, sending ToJSON output back through MergeJSON does not wipe the stored secret.
  if (!s.Secret.empty()) o["secret"] = s.Secret;
  o["forcePathStyle"] = s.ForcePathStyle;
  return o;
}

// Boost.JSON objects keep insertion order, so the order of the assignments is the order in the
// text. A new setting has to be added both here and in ReadAll, or it is lost when the row is
// stored and loaded.
json::object WriteAll(const Settings& s) {
  json::object smtp;
  smtp["enabled"] = s.SMTP.Enabled;
  smtp["port"] = s.SMTP.Port;
  smtp["host"] = s.SMTP.Host;
  smtp["username"] = s.SMTP.Username;
  // Follows the same rule as the S3 secret: an empty password has no key at all.
  if (!s.SMTP.Password.empty()) smtp["password"] = s.SMTP.Password;
  smtp["authMethod"] = s.SMTP.AuthMethod;
  smtp["tls"] = s.SMTP.TLS;
  smtp["localName"] = s.SMTP.LocalName;

  json::object backups;
  backups["cron"] = s.Backups.Cron;
  backups["cronMaxKeep"] = s.Backups.CronMaxKeep;
  backups["s3"] = WriteS3(s.Backups.S3);

  json::object meta;
  meta["appName"] = s.Meta.AppName;
  meta["appURL"] = s.Meta.AppURL;
  meta["senderName"] = s.Meta.SenderName;
  meta["senderAddress"] = s.Meta.SenderAddress;
  meta["hideControls"] = s.Meta.HideControls;

  json::array rules;
  for (const auto& r : s.RateLimits.Rules) {
    rules.push_back(json::object{{"label", r.Label},
                                 {"audience", r.Audience},
                                 {"duration", r.Duration},
                                 {"maxRequests", r.MaxRequests}});
  }
  json::object rate_limits;
  rate_limits["rules"] = std::move(rules);
  rate_limits["enabled"] = s.RateLimits.Enabled;

  json::array headers;
  for (const auto& h : s.TrustedProxy.Headers) headers.emplace_back(h);
  json::object trusted_proxy;
  trusted_proxy["headers"] = std::move(headers);
  trusted_proxy["useLeftmostIP"] = s.TrustedProxy.UseLeftmostIP;
  json::array ips;
  for (const auto& ip : s.TrustedProxy.IPs) ips.emplace_back(ip);
  trusted_proxy["ips"] = std::move(ips);

  json::object batch;
  batch["enabled"] = s.Batch.Enabled;
  batch["maxRequests"] = s.Batch.MaxRequests;
  batch["timeout"] = s.Batch.Timeout;
  batch["maxBodySize"] = s.Batch.MaxBodySize;

  json::object logs;
  logs["maxDays"] = s.Logs.MaxDays;
  logs["minLevel"] = s.Logs.MinLevel;
  logs["logIP"] = s.Logs.LogIP;
  logs["logAuthId"] = s.Logs.LogAuthId;

  json::object o;
  o["smtp"] = std::move(smtp);
  o["backups"] = std::move(backups);
  o["s3"] = WriteS3(s.S3);
  o["meta"] = std::move(meta);
  o["rateLimits"] = std::move(rate_limits);
  o["trustedProxy"] = std::move(trusted_proxy);
  o["batch"] = std::move(batch);
  o["logs"] = std::move(logs);
  return o;
}

// ---- validation helpers

FieldError NotURL() { return {"validation_is_url", "must be a valid URL"}; }
FieldError NotHost() { return {"validation_is_host", "must be a valid IP address or DNS name"}; }

// The 16-byte buffer fits an IPv6 address, the larger of the two forms. Only the success result
// matters; the parsed bytes are dropped.
bool IsIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Text of 1 to 255 characters (code points), required.
void CheckName(Collector& c, const std::string& key, const std::string& value) {
  if (value.empty()) return c.Add(key, validation::Required());
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points.
  // For "é", bytes C3 A9, the first counts and the second does not, so the length is 1.
  size_t chars = 0;
  for (unsigned char ch : value) chars += (ch & 0xC0) != 0x80;
  if (chars > 255) c.Add(key, validation::LengthOutOfRange(1, 255));
}

// A minimum that, like the other rules, leaves a zero (empty) value to the required check.
void CheckMin(Collector& c, const std::string& key, int64_t value, int64_t min) {
  // With min 1, a value of -1 is reported and 0 is passed over. Callers that refuse zero add their
  // own Required error.
  if (value != 0 && value < min) c.Add(key, validation::MinGreaterEqual(std::to_string(min)));
}

// Label forms: "METHOD /path", "/path", "collection:action", "*:action" or a single word.
const std::regex& RuleLabelRe() {
  // Hyphens are allowed in paths only: "/my-path" fits, "my-list:create" does not. The static
  // keeps the pattern from being compiled again for each rule.
  static const std::regex re(R"(^(\w+ \/[\w\/-]*|\/[\w\/-]*|\w+:\w+|\*:\w+|\w+)$)");
  return re;
}

}  // namespace

// ---- groups

Result<> SMTPConfig::Validate() const {
  // Enabled only decides whether port and host may be missing. A negative port or a malformed host
  // is refused even while the group is disabled, so bad values cannot wait there until someone
  // turns it on.
  Collector c;
  if (Enabled && Port == 0) c.Add("port", validation::Required());
  if (Port < 0) c.Add("port", validation::MinGreaterEqual("0"));
  if (Host.empty()) {
    if (Enabled) c.Add("host", validation::Required());
  } else if (!validation::IsDomain(Host) && !IsIP(Host)) {
    c.Add("host", NotHost());
  }
  // An empty method is accepted; otherwise the match is exact and case-sensitive, so "plain" is
  // refused.
  if (!AuthMethod.empty() && AuthMethod != "LOGIN" && AuthMethod != "PLAIN") {
    c.Add("authMethod", validation::InInvalid());
  }
  if (!LocalName.empty() && !validation::IsDomain(LocalName)) {
    c.Add("localName", validation::NotADomain());
  }
  return c.Finish();
}

// The values are matched to the members of s3::Config by position. Most are plain strings, so a
// changed order would compile and silently swap them.
s3::Config S3ClientConfig(const S3Config& settings) {
  return {settings.Bucket,    settings.Region, settings.Endpoint,
          settings.AccessKey, settings.Secret, settings.ForcePathStyle};
}

Result<> S3Config::Validate() const {
  Collector c;
  // Missing values matter only while the storage is enabled, so a disabled group may be partly
  // filled in.
  auto required = [&](const char* key, const std::string& value) {
    if (Enabled && value.empty()) c.Add(key, validation::Required());
  };
  required("bucket", Bucket);
  required("region", Region);
  required("endpoint", Endpoint);
  // Checked in the disabled state too; an empty endpoint is left to the required check above.
  if (!Endpoint.empty() && !validation::IsURL(Endpoint)) c.Add("endpoint", NotURL());
  required("accessKey", AccessKey);
  required("secret", Secret);
  return c.Finish();
}

// An empty cron means there is no schedule to check, and CronMaxKeep may then be 0. With a cron
// set, 0 is reported as required. A negative number is refused in both cases.
Result<> BackupsConfig::Validate() const {
  Collector c;
  if (!Cron.empty()) {
    if (auto schedule = cron::NewSchedule(Cron); !schedule) {
      c.Add("cron", FieldError("validation_invalid_cron", schedule.error().Message()));
    }
    if (CronMaxKeep == 0) c.Add("cronMaxKeep", validation::Required());
  }
  CheckMin(c, "cronMaxKeep", CronMaxKeep, 1);
  // S3 errors are nested under "s3", mirroring the JSON layout, so a missing bucket shows up as
  // backups, s3, bucket in the full result.
  c.Add("s3", S3.Validate());
  return c.Finish();
}

// This group has no enabled switch: both names, the URL and the sender address are required
// unconditionally.
Result<> MetaConfig::Validate() const {
  Collector c;
  CheckName(c, "appName", AppName);
  if (AppURL.empty()) {
    c.Add("appURL", validation::Required());
  } else if (!validation::IsURL(AppURL)) {
    c.Add("appURL", NotURL());
  }
  CheckName(c, "senderName", SenderName);
  if (SenderAddress.empty()) {
    c.Add("senderAddress", validation::Required());
  } else if (!validation::IsEmail(SenderAddress)) {
    c.Add("senderAddress", validation::NotAnEmail());
  }
  return c.Finish();
}

// The audience may be empty, "@guest" or "@auth". For the two numbers, 0 gives the required error
// and a negative value the minimum error, so one field does not get both.
Result<> RateLimitRule::Validate() const {
  Collector c;
  if (Label.empty()) {
    c.Add("label", validation::Required());
  } else if (!std::regex_match(Label, RuleLabelRe())) {
    c.Add("label", validation::MatchInvalid());
  }
  if (!Audience.empty() && Audience != "@guest" && Audience != "@auth") {
    c.Add("audience", validation::InInvalid());
  }
  if (Duration == 0) c.Add("duration", validation::Required());
  CheckMin(c, "duration", Duration, 1);
  if (MaxRequests == 0) c.Add("maxRequests", validation::Required());
  CheckMin(c, "maxRequests", MaxRequests, 1);
  return c.Finish();
}

// The labels pass the conflict check of Validate. "/api/" ends in a slash, so FindRateLimitRule
// also uses it as a prefix, while "/api/batch" matches only exactly.
std::vector<RateLimitRule> RateLimitsConfig::DefaultRules() {
  return {{"*:auth", "", 3, 2},
          {"*:create", "", 5, 20},
          {"/api/batch", "", 1, 3},
          {"/api/", "", 10, 300}};
}

// Rules are checked even when the limits are disabled; being disabled only permits an empty list.
// Errors are grouped by rule index, then by field.
Result<> RateLimitsConfig::Validate() const {
  Collector c;
  if (Enabled && Rules.empty()) {
    c.Add("rules", validation::Required());
    return c.Finish();
  }
  validation::Errors rule_errors;
  std::vector<std::string> keys;
  for (size_t i = 0; i < Rules.size(); ++i) {
    const auto& rule = Rules[i];
    Result<> own = rule.Validate();
    // The separator stops one label from clashing with a longer one: "/api/@@" is no prefix of
    // "/api/batch@@". An empty audience does clash with a named one for the same label, as "x@@"
    // starts "x@@@guest", while "@guest" and "@auth" can stand side by side. Equal keys clash too.
    std::string key = rule.Label + "@@" + rule.Audience;
    bool conflict = false;
    for (const auto& earlier : keys) {
      // Tested both ways so that the order of the general and the specific rule does not matter.
      // Only the later of the two gets the error.
      if (earlier.starts_with(key) || key.starts_with(earlier)) conflict = true;
    }
    keys.push_back(std::move(key));
    validation::Errors entry;
    if (!own) {
      // The rule's own errors are copied because the conflict entry may have to be added to them.
      if (const auto* nested = own.error().As<validation::Errors>()) entry = *nested;
    }
    if (conflict) {
      // Replaces a label error the rule may already have, so the conflict is the one reported.
      entry.entries.insert_or_assign(
          "label", FieldError("validation_conflicting_rate_limit_rule",
                              "Rate limit rule configuration with label {{.label}} already "
                              "exists or conflicts with another rule.",
                              {{"label", rule.Label}}));
    }
    if (!entry.Empty()) {
      rule_errors.entries.emplace(std::to_string(i),
                                  std::make_shared<const validation::Errors>(std::move(entry)));
    }
  }
  if (!rule_errors.Empty()) c.Add("rules", Result<>(std::unexpected(rule_errors.ToError())));
  return c.Finish();
}

// Tries the search labels in the order given, so callers put the most specific first. For each
// label an exact match wins over a prefix match, and among several fitting rules the first in the
// list wins, not the longest. With the default rules, "/api/batch" finds its own rule and
// "/api/other" falls to "/api/". The result is a copy.
std::optional<RateLimitRule> RateLimitsConfig::FindRateLimitRule(
    const std::vector<std::string>& search_labels,
    const std::vector<std::string>& audiences) const {
  auto fits = [&](const RateLimitRule& rule) {
    // No audiences means any rule fits. Otherwise a rule with an empty audience fits only if the
    // caller lists "" too.
    return audiences.empty() ||
           std::find(audiences.begin(), audiences.end(), rule.Audience) != audiences.end();
  };
  std::vector<const RateLimitRule*> prefix_rules;
  for (size_t i = 0; i < search_labels.size(); ++i) {
    const std::string& label = search_labels[i];
    for (const auto& rule : Rules) {
      if (rule.Label == label && fits(rule)) return rule;
      // Prefix rules are gathered once, during the pass for the first label, and reused for the
      // later ones. The audience is tested when they are used. The pointers hold because Rules
      // does not change in this call.
      if (i == 0 && rule.Label.ends_with('/')) prefix_rules.push_back(&rule);
    }
    for (const RateLimitRule* rule : prefix_rules) {
      if (label.starts_with(rule->Label) && fits(*rule)) return *rule;
    }
  }
  return std::nullopt;
}

// Reports each bad entry under its index: if only the second of three fails to parse, the error
// sits at "ips", "1".
Result<> TrustedProxyConfig::Validate() const {
  validation::Errors invalid;
  for (size_t i = 0; i < IPs.size(); ++i) {
    if (router::IPRange::Parse(IPs[i])) continue;
    invalid.entries.emplace(
        std::to_string(i),
        FieldError("validation_invalid_ip_range", "Must be a valid IP address or CIDR range."));
  }
  Collector c;
  if (!invalid.Empty()) c.Add("ips", Result<>(std::unexpected(invalid.ToError())));
  return c.Finish();
}

// Enabled batches need a nonzero request count and timeout. A body size of 0 is accepted even
// then, and negative values are refused in either state.
Result<> BatchConfig::Validate() const {
  Collector c;
  if (Enabled && MaxRequests == 0) c.Add("maxRequests", validation::Required());
  if (MaxRequests < 0) c.Add("maxRequests", validation::MinGreaterEqual("0"));
  if (Enabled && Timeout == 0) c.Add("timeout", validation::Required());
  if (Timeout < 0) c.Add("timeout", validation::MinGreaterEqual("0"));
  if (MaxBodySize < 0) c.Add("maxBodySize", validation::MinGreaterEqual("0"));
  return c.Finish();
}

// Zero days is valid; the other log settings have no checks here.
Result<> LogsConfig::Validate() const {
  Collector c;
  if (MaxDays < 0) c.Add("maxDays", validation::MinGreaterEqual("0"));
  return c.Finish();
}

// ---- settings

std::string Settings::String() const { return types::WriteJSON(WriteAll(*this)); }

// Clears the three secrets on a copy, which makes WriteAll drop their keys. A new secret setting
// must be cleared here as well, or it would appear in this output.
std::string Settings::ToJSON() const {
  Settings copy = *this;
  copy.SMTP.Password.clear();
  copy.S3.Secret.clear();
  copy.Backups.S3.Secret.clear();
  return types::WriteJSON(WriteAll(copy));
}

Result<> Settings::MergeJSON(std::string_view text) {
  auto parsed = types::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("the settings must be a JSON object");
  // Reading goes into a copy, so a failure halfway leaves these settings untouched. Values are
  // checked for type only; Validate is a separate step.
  Settings next = *this;
  if (auto r = ReadAll(parsed->get_object(), next); !r) return r;
  *this = std::move(next);
  return {};
}

// Takes over all values but keeps this object's own is-new flag, which says whether its row exists
// and not what the settings contain.
void Settings::Merge(const Settings& other) {
  bool is_new = is_new_;
  *this = other;
  is_new_ = is_new;
}

// The copy includes the is-new flag; ReloadSettings and SaveSettings adjust it where needed.
std::shared_ptr<Settings> Settings::Clone() const { return std::make_shared<Settings>(*this); }

// Runs every group and collects the errors under the same keys the JSON uses, so a caller sees all
// problems at once and not just the first.
Result<> Settings::Validate() const {
  Collector c;
  c.Add("smtp", SMTP.Validate());
  c.Add("backups", Backups.Validate());
  c.Add("s3", S3.Validate());
  c.Add("meta", Meta.Validate());
  c.Add("rateLimits", RateLimits.Validate());
  c.Add("trustedProxy", TrustedProxy.Validate());
  c.Add("batch", Batch.Validate());
  c.Add("logs", Logs.Validate());
  return c.Finish();
}

Result<> Settings::PostValidate(const ContextPtr&, const App&) { return Validate(); }

namespace {}  // namespace

// Builds the columns of the settings row. The value holds the full JSON with secrets, encrypted as
// a whole when the app has a key. The fixed id keeps the settings in one row. A failed encryption
// fails the export, so plain text is not stored in its place.
Result<std::map<std::string, dbx::Value>> Settings::DBExport(const App& app) {
  std::string value = String();
  if (std::string key = app.EncryptionKey(); !key.empty()) {
    auto encrypted = security::Encrypt(value, key);
    if (!encrypted) return Wrap(encrypted.error(), "encrypt settings");
    value = std::move(*encrypted);
  }
  return std::map<std::string, dbx::Value>{{"id", dbx::Value{std::string(kSettingsParamId)}},
                                           {"value", dbx::Value{std::move(value)}},
                                           {"updated", types::NowDateTime().Value()}};
}

namespace {

// Decodes the stored value over base: plain JSON, or else text encrypted with the key.
Result<Settings> DecodeStored(const App& app, const Settings& base, const std::string& stored) {
  Settings next = base;
  // Encrypted text does not parse as a JSON object, so a failed merge leads on to decryption. This
  // also lets a row stored as plain JSON load after a key has been configured. Keys absent from
  // the stored text keep the values of base.
  if (next.MergeJSON(stored)) return next;
  std::string key = app.EncryptionKey();
  if (key.empty()) {
    return Failf("invalid settings db data or missing encryption key {}",
                 types::QuoteGo(app.EncryptionEnv()));
  }
  auto plain = security::Decrypt(stored, key);
  if (!plain) {
    // A wrong key reads as garbage: say which variable to check, with the cause.
    return Failf("invalid settings db data or missing encryption key {}: {}",
                 types::QuoteGo(app.EncryptionEnv()), plain.error().Message());
  }
  next = base;
  if (auto r = next.MergeJSON(*plain); !r) return Fail(r.error());
  return next;
}

// The stored value of the settings row; ErrNoRows when there is none.
Result<std::string> ReadStored(const App& app) {
  // Optional, so that a NULL column can be told from text; it is then returned as an empty string,
  // while a missing row stays an error.
  std::optional<std::string> value;
  auto r = app.DB()
               ->Select({"value"})
               .From({kParamsTable})
               .Where(dbx::HashExp({{"id", dbx::Value{std::string(kSettingsParamId)}}}))
               .Row(value);
  if (!r) return Fail(r.error());
  return value.value_or("");
}

}  // namespace

// Ends in one of three ways: without a row it saves the current settings to create one, another
// read error is returned, and a found row is decoded and installed within the reload event.
Result<> ReloadSettings(const App& app) {
  auto stored = ReadStored(app);
  if (!stored && stored.error().Is(dbx::ErrNoRows())) {
    auto defaults = app.Settings()->Clone();
    if (!defaults->IsNew()) {
      // The row is gone: until it is stored again, a save must insert it.
      defaults->MarkAsNew();
      // The app's settings must carry the flag too, because SaveSettings looks at them to choose
      // between insert and update. They get a separate clone, so the object being saved is not
      // shared with readers.
      app.SetSettings(defaults->Clone());
    }
    // The save's after-create handler loads the new row.
    return app.Save(defaults);
  }
  if (!stored) return Fail(stored.error());

  SettingsReloadEvent event{{}, app};
  return app.OnSettingsReload().Trigger(event, [&stored](SettingsReloadEvent& e) -> Result<> {
    auto next = DecodeStored(e.app, *e.app.Settings(), *stored);
    if (!next) return Fail(next.error());
    // The decoded settings inherit the flag from the current ones, which may still be new on the
    // first load. The row was just read, so the next save must be an update.
    next->MarkAsNotNew();
    // Installed before e.Next(), so handlers it runs already see the new settings. A decoding
    // error returns earlier and leaves the old ones in place.
    e.app.SetSettings(std::make_shared<const Settings>(std::move(*next)));
    return e.Next();
  });
}

Result<> SaveSettings(const App& app, const Settings& settings) {
  // Works on a copy so that the caller's object keeps its flag. Settings built from scratch may be
  // marked new, and saving them unchanged would try to insert a second row with the same id.
  auto copy = settings.Clone();
  // The row exists once settings were loaded; saving over it is an update.
  if (!app.Settings()->IsNew()) copy->MarkAsNotNew();
  // The save's after-save handler reloads the stored row.
  return app.Save(copy);
}

}  // namespace kd::core
