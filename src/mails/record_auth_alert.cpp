#include "mails/record_auth_alert.h"

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "mails/templates.h"

namespace kd::mails {

Result<> SendRecordAuthAlert(const core::App& app, const std::shared_ptr<core::Record>& record) {
  if (!record || !record->Collection()) return Fail("missing record");
  return SendRecordMail(app, app.OnMailerRecordAuthAlertSend(), record,
                        record->Collection()->Auth.AuthAlert.EmailTemplate, record->Email(), {},
                        {});
}

}  // namespace kd::mails
