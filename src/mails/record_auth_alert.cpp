#include "mails/record_auth_alert.h"

#include "core/app/events.h"
#include "core/records/record.h"

namespace kd::mails {

Result<> SendRecordAuthAlert(const core::App& app, const std::shared_ptr<core::Record>& record) {
  core::MailerRecordEvent event{{{}, app, nullptr, nullptr}, record, {}};
  return app.OnMailerRecordAuthAlertSend().Trigger(
      event, [](core::MailerRecordEvent&) -> Result<> { return {}; });
}

}  // namespace kd::mails
