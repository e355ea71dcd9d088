#include "mails/record_mails.h"

#include "core/app/events.h"
#include "core/records/record.h"

namespace kd::mails {

// Until the mail client is in place, each mail fires its hook with an empty final step.
namespace {
Result<> Fire(const core::App& app, hook::TaggedHook<core::MailerRecordEvent> hook,
              const std::shared_ptr<core::Record>& record,
              std::map<std::string, std::any> meta) {
  core::MailerRecordEvent event{{{}, app, nullptr, nullptr}, record, std::move(meta)};
  return hook.Trigger(event, [](core::MailerRecordEvent&) -> Result<> { return {}; });
}
}  // namespace

Result<> SendRecordVerification(const core::App& app, const std::shared_ptr<core::Record>& record) {
  return Fire(app, app.OnMailerRecordVerificationSend(), record, {});
}

Result<> SendRecordPasswordReset(const core::App& app,
                                 const std::shared_ptr<core::Record>& record) {
  return Fire(app, app.OnMailerRecordPasswordResetSend(), record, {});
}

Result<> SendRecordChangeEmail(const core::App& app, const std::shared_ptr<core::Record>& record,
                               const std::string& new_email) {
  return Fire(app, app.OnMailerRecordEmailChangeSend(), record, {{"newEmail", new_email}});
}

Result<> SendRecordOTP(const core::App& app, const std::shared_ptr<core::Record>& record,
                       const std::string& otp_id, const std::string& password) {
  return Fire(app, app.OnMailerRecordOTPSend(), record,
              {{"otpId", otp_id}, {"password", password}});
}

}  // namespace kd::mails
