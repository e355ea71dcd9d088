// Settings: the application-wide document (identity, logs, mail, storage, backups, batch API,
// rate limits, trusted proxy headers), stored as the "_params" row "settings".
//
// A Settings object is a plain value: the application keeps the current one as an immutable
// shared snapshot (App::Settings()) and replaces it whole on every reload, so readers never see a
// half-applied reload and need no lock of their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/base_model.h"
#include "core/db/model.h"
#include "tools/errors/error.h"
#include "tools/s3/client.h"

namespace kd::core {

class App;

inline constexpr char kParamsTable[] = "_params";
inline constexpr char kSettingsParamId[] = "settings";

struct SMTPConfig {
  bool Enabled = false;
  int Port = 587;
  std::string Host = "smtp.example.com";
  std::string Username;
  std::string Password;    // secret
  std::string AuthMethod;  // empty, "LOGIN" or "PLAIN"
  bool TLS = false;
  std::string LocalName;

  Result<> Validate() const;
};

struct S3Config {
  bool Enabled = false;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKey;
  std::string Secret;  // secret
  bool ForcePathStyle = false;

  Result<> Validate() const;
};

// The S3 client configuration of the settings group.
s3::Config S3ClientConfig(const S3Config& settings);

struct BackupsConfig {
  std::string Cron;  // empty: no automatic backups
  int CronMaxKeep = 3;
  S3Config S3;

  Result<> Validate() const;
};

struct MetaConfig {
  std::string AppName = "Acme";
  std::string AppURL = "http://127.0.0.1:8090";
  std::string SenderName = "Support";
  std::string SenderAddress = "support@example.com";
  bool HideControls = false;

  Result<> Validate() const;
};

struct RateLimitRule {
  std::string Label;
  std::string Audience;  // empty (everyone), "@guest" or "@auth"
  int Duration = 0;      // seconds
  int MaxRequests = 0;

  std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  Result<> Validate() const;
  bool operator==(const RateLimitRule&) const = default;
};

struct RateLimitsConfig {
  std::vector<RateLimitRule> Rules = DefaultRules();
  bool Enabled = false;

  static std::vector<RateLimitRule> DefaultRules();

  // The rule for the first of the labels that has one (exact label, or for the first label also
  // the longest-standing "/"-ending prefix rule), limited to the audiences when some are given.
  std::optional<RateLimitRule> FindRateLimitRule(
      const std::vector<std::string>& search_labels,
      const std::vector<std::string>& audiences = {}) const;
  Result<> Validate() const;
};

struct TrustedProxyConfig {
  std::vector<std::string> Headers;
  bool UseLeftmostIP = false;
  // The peers whose proxy headers are believed: IP addresses or ranges ("10.0.0.0/8"). Empty:
  // loopback and private-range peers.
  std::vector<std::string> IPs;

  Result<> Validate() const;
};

struct BatchConfig {
  bool Enabled = false;
  int MaxRequests = 50;
  int Timeout = 3;          // seconds
  int64_t MaxBodySize = 0;  // bytes; 0: no own limit

  Result<> Validate() const;
};

struct LogsConfig {
  int MaxDays = 5;  // 0 disables storing logs
  int MinLevel = 0;
  bool LogIP = true;
  bool LogAuthId = false;

  Result<> Validate() const;
};

class Settings : public Model, public PostValidator, public DBExporter {
 public:
  SMTPConfig SMTP;
  BackupsConfig Backups;
  S3Config S3;
  MetaConfig Meta;
  RateLimitsConfig RateLimits;
  TrustedProxyConfig TrustedProxy;
  BatchConfig Batch;
  LogsConfig Logs;

  // ---- model
  std::string TableName() const override { return kParamsTable; }
  std::string PK() const override { return kSettingsParamId; }
  std::string LastSavedPK() const override { return kSettingsParamId; }
  bool IsNew() const override { return is_new_; }
  void MarkAsNew() override { is_new_ = true; }
  void MarkAsNotNew() override { is_new_ = false; }

  // The stored JSON document, secrets included: for storage only, never for output or logs.
  std::string String() const;
  // The JSON document for clients: the SMTP password and both S3 secrets are left out.
  std::string ToJSON() const;
  // Decodes a JSON document over these settings: absent keys keep their values, so a body
  // built from ToJSON() keeps the stored secrets. On failure nothing is changed.
  Result<> MergeJSON(std::string_view json);
  // Copies every field of other into this one (the new-flag stays).
  void Merge(const Settings& other);
  // A copy with the same new-flag.
  std::shared_ptr<Settings> Clone() const;

  // All group validations, as validation errors by group and field.
  Result<> Validate() const;
  Result<> PostValidate(const ContextPtr& ctx, const App& app) override;
  // The row: "id" and "value" (the document, encrypted when the application has a key).
  Result<std::map<std::string, dbx::Value>> DBExport(const App& app) override;

 private:
  bool is_new_ = true;
};

// Loads the stored settings into the application (see App::Settings()): stores the defaults
// when there is no row yet (the save reloads them, see RegisterSettingsHooks); otherwise fires
// OnSettingsReload, whose default action decodes the row (decrypting it with the key from the
// application's encryption variable when it is not plain JSON) and publishes the result. A row
// that cannot be read is left as it is.
Result<> ReloadSettings(const App& app);

// Validates and stores the settings; the save's system handler reloads them (once), so
// OnSettingsReload fires. Inside a transaction the reload waits for the commit.
Result<> SaveSettings(const App& app, const Settings& settings);

}  // namespace kd::core
