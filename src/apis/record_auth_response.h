// The end every sign-in shares: the token, the collection's auth rule, the OnRecordAuthRequest
// hook, the second factor when MFA applies, the record as it sees itself, and the new-device
// alert.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/events.h"

namespace kd::apis {

// The sign-in method texts of the auth response.
inline constexpr char kAuthMethodPassword[] = "password";
inline constexpr char kAuthMethodOTP[] = "otp";
inline constexpr char kAuthMethodOAuth2[] = "oauth2";

// The auth collection of the path parameter "collection" (404 "Missing or invalid auth
// collection context." for an unknown one or one of another type).
Result<std::shared_ptr<const core::Collection>> FindAuthCollectionFromPath(core::RequestEvent& e);

// Issues a refreshable auth token for the record (500 "Failed to create auth token.") and
// answers with it as RecordAuthResponseWithToken does. auth_method is empty for a refresh: no
// second factor and no alert. meta, when it holds a JSON value, is answered under "meta".
Result<> RecordAuthResponse(core::RequestEvent& e, const std::shared_ptr<core::Record>& record,
                            std::string_view auth_method, std::any meta = {});

// The auth response for an issued token: 403 when the auth rule refuses the record, 401
// {"mfaId": ...} when a second factor is needed, else 200 {"meta"?, "record", "token"}.
Result<> RecordAuthResponseWithToken(core::RequestEvent& e,
                                     const std::shared_ptr<core::Record>& record,
                                     std::string token, std::string_view auth_method,
                                     std::any meta = {});

// The device a request comes from: MD5 of the client address followed by the first 300 bytes
// of its User-Agent, in lower-case hex.
std::string RequestFingerprint(const core::RequestEvent& e);

// Remembers the request's device among the record's origins; when the record has signed in
// before and this device is new, the alert is sent first (waited for 15 seconds at most) and
// the origins are pruned to the newest five. Nothing is stored when the alert fails.
Result<> RecordLoginAlert(core::RequestEvent& e, const std::shared_ptr<core::Record>& record);

}  // namespace kd::apis
