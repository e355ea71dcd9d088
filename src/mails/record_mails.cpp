#include "mails/record_mails.h"

#include "core/auth/otp.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "mails/templates.h"
#include "tools/logger/logger.h"
#include "tools/mailer/message.h"

namespace kd::mails {

namespace {

// After a delivery: the OTP remembers where its password went. Only logged when it fails, the
// mail itself went out.
void MarkOTPSent(const core::App& app, const std::string& otp_id, const mailer::Message& message) {
  if (message.To.empty()) return;
  auto otp = core::FindOTPById(app, otp_id);
  if (!otp) {
    app.Logger().Warn(
        "Unable to find OTP to update its sentTo field (either it was already deleted or the id "
        "is nonexisting)",
        {{"error", otp.error().Message()}, {"otpId", otp_id}});
    return;
  }
  if (!(*otp)->SentTo().empty()) return;
  const std::string to = message.To.front().Email;
  (*otp)->SetSentTo(to);
  if (auto saved = app.Save(*otp); !saved) {
    app.Logger().Error("Failed to update OTP sentTo field",
                       {{"error", saved.error().Message()}, {"otpId", otp_id}, {"to", to}});
  }
}

}  // namespace

Result<> SendRecordVerification(const core::App& app, const std::shared_ptr<core::Record>& record) {
  if (!record || !record->Collection()) return Fail("missing record");
  auto token = record->NewVerificationToken();
  if (!token) return Fail(token.error());
  return SendRecordMail(app, app.OnMailerRecordVerificationSend(), record,
                        record->Collection()->Auth.VerificationTemplate, record->Email(),
                        {{"{TOKEN}", *token}}, {{"token", *token}});
}

Result<> SendRecordPasswordReset(const core::App& app,
                                 const std::shared_ptr<core::Record>& record) {
  if (!record || !record->Collection()) return Fail("missing record");
  auto token = record->NewPasswordResetToken();
  if (!token) return Fail(token.error());
  return SendRecordMail(app, app.OnMailerRecordPasswordResetSend(), record,
                        record->Collection()->Auth.ResetPasswordTemplate, record->Email(),
                        {{"{TOKEN}", *token}}, {{"token", *token}});
}

Result<> SendRecordChangeEmail(const core::App& app, const std::shared_ptr<core::Record>& record,
                               const std::string& new_email) {
  if (!record || !record->Collection()) return Fail("missing record");
  auto token = record->NewEmailChangeToken(new_email);
  if (!token) return Fail(token.error());
  return SendRecordMail(app, app.OnMailerRecordEmailChangeSend(), record,
                        record->Collection()->Auth.ConfirmEmailChangeTemplate, new_email,
                        {{"{TOKEN}", *token}}, {{"token", *token}, {"newEmail", new_email}});
}

Result<> SendRecordOTP(const core::App& app, const std::shared_ptr<core::Record>& record,
                       const std::string& otp_id, const std::string& password) {
  if (!record || !record->Collection()) return Fail("missing record");
  std::shared_ptr<mailer::Message> sent;
  auto r = SendRecordMail(app, app.OnMailerRecordOTPSend(), record,
                          record->Collection()->Auth.OTP.EmailTemplate, record->Email(),
                          {{"{OTP_ID}", otp_id}, {"{OTP}", password}},
                          {{"otpId", otp_id}, {"password", password}}, &sent);
  if (!r) return r;
  if (sent) MarkOTPSent(app, otp_id, *sent);
  return {};
}

}  // namespace kd::mails
