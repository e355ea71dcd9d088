// The event records of the application's hooks. Every record starts with hook::Event (the link to
// the rest of the chain). Members whose types belong to later subsystems are held by pointer to
// types declared here and defined by those subsystems.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/context/context.h"
#include "tools/hook/event.h"

namespace kd::router {
class Router;  // the HTTP router where routes are added
}
namespace kd::mailer {
class Mailer;
struct Message;
}  // namespace kd::mailer
namespace kd::subscriptions {
class Client;
struct Message;
}  // namespace kd::subscriptions
namespace kd::search {
struct Result;
}
namespace kd::auth {
class Provider;
struct AuthUser;
}  // namespace kd::auth

namespace kd::core {

class Model;
class Record;
class Collection;
class Settings;
class HttpServer;
class CertManager;
class FileField;
struct InternalRequest;
struct OTP;

// Model, record and collection events: "validate", "create", "update" or "delete".
inline constexpr char kEventTypeValidate[] = "validate";
inline constexpr char kEventTypeCreate[] = "create";
inline constexpr char kEventTypeUpdate[] = "update";
inline constexpr char kEventTypeDelete[] = "delete";

// ---- lifecycle

struct BootstrapEvent : hook::Event {
  App app;
};

// The installer step run once the server is up (creates the first superuser).
using InstallerFunc = std::function<Result<>(App app, const std::string& superuser_email)>;

struct ServeEvent : hook::Event {
  App app;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<CertManager> cert_manager;  // set when certificate domains are given
  InstallerFunc installer_func;
};

struct TerminateEvent : hook::Event {
  App app;
  bool is_restart = false;
};

struct BackupEvent : hook::Event {
  App app;
  std::shared_ptr<const Context> context;
  std::string name;
  std::vector<std::string> exclude;
};

// ---- models, records, collections

struct ModelEvent : hook::Event {
  App app;
  std::shared_ptr<Model> model;
  std::shared_ptr<const Context> context;
  std::string type;

  std::vector<std::string> Tags() const;
};

struct ModelErrorEvent : ModelEvent {
  Error error{""};
};

struct RecordEvent : hook::Event {
  App app;
  std::shared_ptr<Record> record;
  std::shared_ptr<const Context> context;
  std::string type;

  std::vector<std::string> Tags() const;
};

struct RecordErrorEvent : RecordEvent {
  Error error{""};
};

struct RequestInfo;

struct RecordEnrichEvent : hook::Event {
  App app;
  std::shared_ptr<Record> record;
  std::shared_ptr<const RequestInfo> request_info;

  std::vector<std::string> Tags() const;
};

struct CollectionEvent : hook::Event {
  App app;
  std::shared_ptr<Collection> collection;
  std::shared_ptr<const Context> context;
  std::string type;

  std::vector<std::string> Tags() const;
};

struct CollectionErrorEvent : CollectionEvent {
  Error error{""};
};

// ---- mail

struct MailerEvent : hook::Event {
  App app;
  std::shared_ptr<mailer::Mailer> mailer;
  std::shared_ptr<mailer::Message> message;
};

struct MailerRecordEvent : MailerEvent {
  std::shared_ptr<Record> record;
  std::map<std::string, std::any> meta;

  std::vector<std::string> Tags() const;
};

// ---- requests

// An HTTP request being handled. The router adds the request and response it wraps.
struct RequestEvent : hook::Event {
  App app;
  std::shared_ptr<Record> auth;  // the authenticated record, if any
};

struct RealtimeConnectRequestEvent : RequestEvent {
  std::shared_ptr<subscriptions::Client> client;
  std::chrono::milliseconds idle_timeout{0};
};

struct RealtimeMessageEvent : RequestEvent {
  std::shared_ptr<subscriptions::Client> client;
  std::shared_ptr<subscriptions::Message> message;
};

struct RealtimeSubscribeRequestEvent : RequestEvent {
  std::shared_ptr<subscriptions::Client> client;
  std::vector<std::string> subscriptions;
};

struct SettingsListRequestEvent : RequestEvent {
  std::shared_ptr<Settings> settings;
};

struct SettingsUpdateRequestEvent : RequestEvent {
  std::shared_ptr<Settings> old_settings;
  std::shared_ptr<Settings> new_settings;
};

struct SettingsReloadEvent : hook::Event {
  App app;
};

// Request events about a collection and possibly one of its records; their tags are the
// collection's (or, without one, the record's).
struct RecordRequestEventBase : RequestEvent {
  std::shared_ptr<Collection> collection;
  std::shared_ptr<Record> record;

  std::vector<std::string> Tags() const;
};

struct FileDownloadRequestEvent : RecordRequestEventBase {
  std::shared_ptr<FileField> file_field;
  std::string served_path;
  std::string served_name;
};

struct FileTokenRequestEvent : RecordRequestEventBase {
  std::string token;
};

struct RecordAuthRequestEvent : RecordRequestEventBase {
  std::string token;
  std::any meta;
  std::string auth_method;
};

struct RecordAuthWithPasswordRequestEvent : RecordRequestEventBase {
  std::string identity;
  std::string identity_field;
  std::string password;
};

struct RecordAuthWithOAuth2RequestEvent : RecordRequestEventBase {
  std::string provider_name;
  std::shared_ptr<auth::Provider> provider_client;
  std::shared_ptr<auth::AuthUser> oauth2_user;
  std::map<std::string, std::any> create_data;
  bool is_new_record = false;
};

struct RecordAuthRefreshRequestEvent : RecordRequestEventBase {};
struct RecordRequestPasswordResetRequestEvent : RecordRequestEventBase {};
struct RecordConfirmPasswordResetRequestEvent : RecordRequestEventBase {};
struct RecordRequestVerificationRequestEvent : RecordRequestEventBase {};
struct RecordConfirmVerificationRequestEvent : RecordRequestEventBase {};

struct RecordRequestEmailChangeRequestEvent : RecordRequestEventBase {
  std::string new_email;
};

struct RecordConfirmEmailChangeRequestEvent : RecordRequestEventBase {
  std::string new_email;
};

struct RecordCreateOTPRequestEvent : RecordRequestEventBase {
  std::string password;  // the generated one-time password
};

struct RecordAuthWithOTPRequestEvent : RecordRequestEventBase {
  std::shared_ptr<OTP> otp;
};

struct RecordsListRequestEvent : RecordRequestEventBase {
  std::vector<std::shared_ptr<Record>> records;
  std::shared_ptr<search::Result> result;
};

struct RecordRequestEvent : RecordRequestEventBase {};

struct CollectionsListRequestEvent : RequestEvent {
  std::vector<std::shared_ptr<Collection>> collections;
  std::shared_ptr<search::Result> result;
};

struct CollectionRequestEvent : RequestEvent {
  std::shared_ptr<Collection> collection;
};

struct CollectionsImportRequestEvent : RequestEvent {
  std::vector<std::map<std::string, std::any>> collections_data;
  bool delete_missing = false;
};

struct BatchRequestEvent : RequestEvent {
  std::vector<std::shared_ptr<InternalRequest>> batch;
};

}  // namespace kd::core
