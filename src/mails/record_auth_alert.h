// The new-device sign-in alert mailed to an auth record.
#pragma once

#include <memory>

#include "core/app/app.h"

namespace kd::core {
class Record;
}

namespace kd::mails {

// Fires OnMailerRecordAuthAlertSend for the record with the collection's login alert template;
// its final step sends the mail to the record's e-mail address with the application's mail
// client.
Result<> SendRecordAuthAlert(const core::App& app, const std::shared_ptr<core::Record>& record);

}  // namespace kd::mails
