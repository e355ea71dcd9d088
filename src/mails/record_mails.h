// The mails of the account events sent to auth records: e-mail verification, password reset,
// e-mail change, one-time password (and, in record_auth_alert.h, the new-device alert). Each
// fires its mailer hook with the message built from the collection's template; the hook's final
// step sends it through the application's mail client.
#pragma once

#include <memory>
#include <string>

#include "core/app/app.h"

namespace kd::core {
class Record;
}

namespace kd::mails {

Result<> SendRecordVerification(const core::App& app, const std::shared_ptr<core::Record>& record);
Result<> SendRecordPasswordReset(const core::App& app,
                                 const std::shared_ptr<core::Record>& record);
// Sent to new_email, with a token for that address.
Result<> SendRecordChangeEmail(const core::App& app, const std::shared_ptr<core::Record>& record,
                               const std::string& new_email);
Result<> SendRecordOTP(const core::App& app, const std::shared_ptr<core::Record>& record,
                       const std::string& otp_id, const std::string& password);

}  // namespace kd::mails
