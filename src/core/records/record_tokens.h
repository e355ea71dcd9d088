// The signed tokens of auth records: their kinds and the errors of issuing them. Issuing is done by
// the record (Record::NewAuthToken...), the way back from a token to its record by
// App::FindAuthRecordByToken.
//
// A token is an HS256 web token whose key is the record's token key followed by the collection's
// secret of that kind: it stops verifying when either changes (a new password or e-mail renews the
// token key). Tokens are not stored anywhere.
#pragma once

#include "tools/errors/error.h"

namespace kd::core {

// The "type" claim of each kind.
inline constexpr char kTokenTypeAuth[] = "auth";
inline constexpr char kTokenTypeFile[] = "file";
inline constexpr char kTokenTypeVerification[] = "verification";
inline constexpr char kTokenTypePasswordReset[] = "passwordReset";
inline constexpr char kTokenTypeEmailChange[] = "emailChange";

// The claims tokens carry beside "exp".
inline constexpr char kTokenClaimId[] = "id";
inline constexpr char kTokenClaimType[] = "type";
inline constexpr char kTokenClaimCollectionId[] = "collectionId";
inline constexpr char kTokenClaimEmail[] = "email";
inline constexpr char kTokenClaimNewEmail[] = "newEmail";
inline constexpr char kTokenClaimRefreshable[] = "refreshable";

// "not an auth collection record"
const Error& ErrNotAuthRecord();
// "missing or invalid signing key"
const Error& ErrMissingSigningKey();

}  // namespace kd::core
