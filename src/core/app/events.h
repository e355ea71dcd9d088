// The event records of the application's hooks. Every record starts with hook::Event (the link to
// the rest of the chain). Members whose types belong to later subsystems are held by pointer to
// types declared here and defined by those subsystems.
#pragma once

#include <any>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/context/context.h"
#include "tools/hook/event.h"
#include "tools/router/event.h"

namespace kd::router {
template <class T>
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
class RequestUploads;
struct InternalRequest;
class OTP;

// Model, record and collection events: "validate", "create", "update" or "delete".
inline constexpr char kEventTypeValidate[] = "validate";
inline constexpr char kEventTypeCreate[] = "create";
inline constexpr char kEventTypeUpdate[] = "update";
inline constexpr char kEventTypeDelete[] = "delete";

// ---- lifecycle

struct BootstrapEvent : hook::Event {
  App app;
};

// The first-run installer, called once the server is up while no real superuser exists, with the
// placeholder superuser and the server's base URL (it leads the operator to create the first
// superuser).
using InstallerFunc = std::function<Result<>(App app, std::shared_ptr<Record> superuser,
                                             const std::string& base_url)>;

struct RequestEvent;

struct ServeEvent : hook::Event {
  App app;
  std::shared_ptr<router::Router<RequestEvent>> router;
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

// What access rules see of a request ("@request.*").
struct RequestInfo {
  std::map<std::string, std::string> Query;    // first value of each query parameter
  std::map<std::string, std::string> Headers;  // first value of each header, snake_case names
  boost::json::object Body;                    // the bound body
  std::shared_ptr<Record> Auth;
  std::string Method;
  std::string Context;  // "default", "password", "otp", "oauth2", "realtime", "protectedFile"...

  // Whether Auth is a superuser.
  bool HasSuperuserAuth() const;
  // A deep copy; the auth record is a fresh copy of it.
  RequestInfo Clone() const;
};

// The values of RequestInfo.Context the system sets.
inline constexpr char kRequestInfoContextDefault[] = "default";
// The request store key whose string value becomes RequestInfo.Context.
inline constexpr char kRequestInfoContextKey[] = "infoContext";

// An HTTP request being handled: the router's event with the application and the authenticated
// record.
struct RequestEvent : router::Event {
  App app;
  std::shared_ptr<Record> auth;  // the authenticated record, if any

  explicit RequestEvent(App a) : app(std::move(a)) {}

  // Makes this event (of a hook fired while handling other's request) handle the same request:
  // the same request, response, store, parsed body, auth record and request information.
  // other must outlive this event.
  void ShareRequestOf(RequestEvent& other);

  // The request information, built on first use (binding the body; a binding failure is
  // returned and nothing is kept) and afterwards refreshed with the current auth record and
  // context. Concurrent callers build it once.
  Result<std::shared_ptr<core::RequestInfo>> RequestInfo();
  bool HasSuperuserAuth() const;
  // The uploads read from this request; what no record stored is let go when the event that
  // owns the request ends.
  RequestUploads& Uploads();
  // The client's address: as the trusted proxy headers of the settings report it when the peer
  // is a trusted proxy, else the peer's own.
  std::string RealIP() const;

 private:
  std::mutex info_mu_;
  std::shared_ptr<core::RequestInfo> info_;  // guarded by info_mu_
  RequestEvent* info_owner_ = nullptr;       // the event whose request information this shares
  std::shared_ptr<RequestUploads> uploads_;  // guarded by info_mu_, made on first use
};

struct RealtimeConnectRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<subscriptions::Client> client;
  std::chrono::milliseconds idle_timeout{0};
};

struct RealtimeMessageEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<subscriptions::Client> client;
  std::shared_ptr<subscriptions::Message> message;
};

struct RealtimeSubscribeRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<subscriptions::Client> client;
  std::vector<std::string> subscriptions;
};

struct SettingsListRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<Settings> settings;
};

struct SettingsUpdateRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<Settings> old_settings;
  std::shared_ptr<Settings> new_settings;
};

struct SettingsReloadEvent : hook::Event {
  App app;
};

// Request events about a collection and possibly one of its records; their tags are the
// collection's (or, without one, the record's).
struct RecordRequestEventBase : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<const Collection> collection;  // the cached collection: read, never changed
  std::shared_ptr<Record> record;

  std::vector<std::string> Tags() const;
};

struct FileDownloadRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::shared_ptr<FileField> file_field;
  std::string served_path;
  std::string served_name;
};

struct FileTokenRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string token;
};

struct RecordAuthRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string token;
  std::any meta;
  std::string auth_method;
};

struct RecordAuthWithPasswordRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string identity;
  std::string identity_field;
  std::string password;
};

struct RecordAuthWithOAuth2RequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string provider_name;
  std::shared_ptr<auth::Provider> provider_client;
  std::shared_ptr<auth::AuthUser> oauth2_user;
  boost::json::object create_data;  // field values for a record this sign-in creates
  bool is_new_record = false;
};

struct RecordAuthRefreshRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};
struct RecordRequestPasswordResetRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};
struct RecordConfirmPasswordResetRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};
struct RecordRequestVerificationRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};
struct RecordConfirmVerificationRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};

struct RecordRequestEmailChangeRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string new_email;
};

struct RecordConfirmEmailChangeRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string new_email;
};

struct RecordCreateOTPRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::string password;  // the generated one-time password
};

struct RecordAuthWithOTPRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::shared_ptr<OTP> otp;
};

struct RecordsListRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
  std::vector<std::shared_ptr<Record>> records;
  std::shared_ptr<search::Result> result;
};

struct RecordRequestEvent : RecordRequestEventBase {
  using RecordRequestEventBase::RecordRequestEventBase;
};

struct CollectionsListRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::vector<std::shared_ptr<Collection>> collections;
  std::shared_ptr<search::Result> result;
};

struct CollectionRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::shared_ptr<Collection> collection;
};

struct CollectionsImportRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::vector<boost::json::object> collections_data;
  bool delete_missing = false;
};

struct BatchRequestEvent : RequestEvent {
  using RequestEvent::RequestEvent;
  std::vector<std::shared_ptr<InternalRequest>> batch;
};

}  // namespace kd::core
