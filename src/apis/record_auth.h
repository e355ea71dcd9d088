// The sign-in API of auth collections under "/api/collections/{collection}": the sign-in methods
// on offer, sign-in with an identity and a password or with a one-time password, the refresh of
// a session's token, and the impersonation of a record by a superuser.
//
// Every sign-in ends in the auth response (record_auth_response.h): the collection's auth rule,
// the second factor when MFA applies, the record as it sees itself, the new-device alert.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

Result<> RecordAuthMethods(core::RequestEvent& e);
Result<> RecordAuthWithPassword(core::RequestEvent& e);
// OAuth2 (record_auth_oauth2.cpp): the code of an outside provider signs in or signs up.
Result<> RecordAuthWithOAuth2(core::RequestEvent& e);
Result<> RecordAuthRefresh(core::RequestEvent& e);
Result<> RecordAuthImpersonate(core::RequestEvent& e);
// One-time passwords (record_auth_otp.cpp): one is mailed on request, and signs in once.
Result<> RecordRequestOTP(core::RequestEvent& e);
Result<> RecordAuthWithOTP(core::RequestEvent& e);

}  // namespace kd::apis
