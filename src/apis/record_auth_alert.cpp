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
// itself when the wait ends first.
Result<> SendAlertWithin(const core::App& app, const std::shared_ptr<core::Record>& record) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  auto sent = outcome->get_future();
  routine::FireAndForget([app, record, outcome] {
    outcome->set_value(mails::SendRecordAuthAlert(app, record));
  });
  if (sent.wait_for(kAlertWait) != std::future_status::ready) {
    return Fail("auth alert mail send wait timeout reached");
  }
  return sent.get();
}

}  // namespace

std::string RequestFingerprint(const core::RequestEvent& e) {
  const std::string_view agent = e.Request->header.Get("User-Agent");
  return security::MD5(e.RealIP() + std::string(agent.substr(0, kFingerprintUserAgentBytes)));
}

Result<> RecordLoginAlert(core::RequestEvent& e, const std::shared_ptr<core::Record>& record) {
  const std::string fingerprint = RequestFingerprint(e);
  auto origins = core::FindAllAuthOriginsByRecord(e.app, *record);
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
    current = core::NewAuthOrigin(e.app);
    current->SetCollectionRef(record->Collection()->Id);
    current->SetRecordRef(record->Id);
    current->SetFingerprint(fingerprint);
  }

  if (is_new && !origins->empty() && !record->Email().empty()) {
    if (auto r = SendAlertWithin(e.app, record); !r) return r;
  }

  if (is_new && origins->size() > kKeptOrigins) {
    for (size_t i = kKeptOrigins; i < origins->size(); ++i) {
      if (auto r = e.app.Delete((*origins)[i]); !r) {
        e.app.Logger().Warn("Failed to delete old AuthOrigin record",
                            {{"error", r.error().Message()}, {"authOriginId", (*origins)[i]->Id()}});
      }
    }
  }

  return e.app.Save(current);
}

}  // namespace kd::apis
