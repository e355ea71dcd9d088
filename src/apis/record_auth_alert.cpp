// The new-device alert of a sign-in and the devices (auth origins) it is decided from.
#include <chrono>
#include <future>

#include "apis/record_auth_response.h"
#include "core/auth/auth_origin.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "mails/record_auth_alert.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"
#include "tools/security/hash.h"

namespace kd::apis {

namespace {

constexpr size_t kFingerprintUserAgentBytes = 300;
constexpr std::chrono::seconds kAlertWait{15};
// A record keeps this many devices besides the current one.
constexpr size_t kKeptOrigins = 4;

// Sends the alert on a background task and waits for it at most kAlertWait; the task goes on by
// itself when the wait ends first. app is outside any transaction, and the caller holds no write
// while it waits.
Result<> SendAlertWithin(const core::App& app, const std::shared_ptr<core::Record>& record) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  auto sent = outcome->get_future();
  routine::FireAndForget([app, record = record->Clone(), outcome] {
    outcome->set_value(mails::SendRecordAuthAlert(app, record));
  });
  if (sent.wait_for(kAlertWait) != std::future_status::ready) {
    return Fail("auth alert mail send wait timeout reached");
  }
  return sent.get();
}

// The alert for a device of the record (the mail when the device is new to a record that has
// signed in before), then the device remembered. Reads and writes go through app; the mail is
// sent through mail_app, which is outside any transaction.
Result<> AlertAndRemember(const core::App& app, const core::App& mail_app,
                          const std::shared_ptr<core::Record>& record,
                          const std::string& fingerprint) {
  auto origins = core::FindAllAuthOriginsByRecord(app, *record);
  if (!origins) return Fail(origins.error());

  core::AuthOriginPtr current;
  for (const auto& origin : *origins) {
    if (origin->Fingerprint() == fingerprint) {
      current = origin;
      break;
    }
  }
  const bool is_new = !current;
  if (is_new) {
    current = core::NewAuthOrigin(app);
    current->SetCollectionRef(record->Collection()->Id);
    current->SetRecordRef(record->Id);
    current->SetFingerprint(fingerprint);
  }

  if (is_new && !origins->empty() && !record->Email().empty()) {
    if (auto r = SendAlertWithin(mail_app, record); !r) return r;
  }

  if (is_new && origins->size() > kKeptOrigins) {
    for (size_t i = kKeptOrigins; i < origins->size(); ++i) {
      if (auto r = app.Delete((*origins)[i]); !r) {
        app.Logger().Warn("Failed to delete old AuthOrigin record",
                          {{"error", r.error().Message()}, {"authOriginId", (*origins)[i]->Id()}});
      }
    }
  }

  return app.Save(current);
}

}  // namespace

std::string RequestFingerprint(const core::RequestEvent& e) {
  const std::string_view agent = e.Request->header.Get("User-Agent");
  return security::MD5(e.RealIP() + std::string(agent.substr(0, kFingerprintUserAgentBytes)));
}

Result<> RecordLoginAlert(core::RequestEvent& e, const std::shared_ptr<core::Record>& record) {
  const std::string fingerprint = RequestFingerprint(e);
  auto root = e.app.Weak().Lock();
  if (!root) return Fail("the application is closed");
  if (!e.app.IsTransactional()) return AlertAndRemember(e.app, *root, record, fingerprint);
  // Waiting for a mail here would keep the request's transaction, and with it the write
  // connection, open: the whole alert runs after, on a background task outside of it.
  routine::FireAndForget([app = *root, record = record->Clone(), fingerprint] {
    if (auto r = AlertAndRemember(app, app, record, fingerprint); !r) {
      app.Logger().Warn("[recordAuthResponse] Failed to send login alert",
                        {{"error", r.error().Message()}});
    }
  });
  return {};
}

}  // namespace kd::apis
