// The account flows of auth collections under "/api/collections/{collection}": e-mail
// verification, password reset and e-mail change. Each is a request that mails a signed token and
// a confirm that takes the token back and changes the record; every success answers 204.
//
// The verification and password-reset requests answer alike whether or not the address is known,
// send their mail on a background task, and keep a record from being mailed again for a while
// (resend_guard.h). The e-mail change is asked for by the signed-in record and its mail is sent
// within the request. No mail is ever sent while a transaction is open.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

Result<> RecordRequestVerification(core::RequestEvent& e);
Result<> RecordConfirmVerification(core::RequestEvent& e);
Result<> RecordRequestPasswordReset(core::RequestEvent& e);
Result<> RecordConfirmPasswordReset(core::RequestEvent& e);
// Needs the signed-in record of the path's collection (the route's middleware).
Result<> RecordRequestEmailChange(core::RequestEvent& e);
Result<> RecordConfirmEmailChange(core::RequestEvent& e);

}  // namespace kd::apis
