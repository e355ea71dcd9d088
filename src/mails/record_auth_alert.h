// The new-device sign-in alert mailed to an auth record.
#pragma once

#include <memory>

#include "core/app/app.h"

namespace kd::core {
class Record;
}

namespace kd::mails {

// Fires OnMailerRecordAuthAlertSend for the record; its final step sends the mail to the
// record's e-mail address. Until the application has a mailer the final step sends nothing, so
// the hook sees every alert that would go out.
Result<> SendRecordAuthAlert(const core::App& app, const std::shared_ptr<core::Record>& record);

}  // namespace kd::mails
