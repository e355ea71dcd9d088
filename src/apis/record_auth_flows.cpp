/*
 * Runs the mail-and-confirm flows of auth collections: verification, password reset and e-mail
 * change. A request step finds the record and mails it, and a confirm step takes the token back
 * and saves the change. Confirm steps validate the whole body first, then look the token up again
 * and hand that record to a hook, whose default handler does the save. Verification and password
 * reset share a resend guard per record between their two steps: the request sets it and a
 * successful confirm clears it. Superusers are turned away from verification and e-mail change but
 * may reset a password.
 */
#include "apis/record_auth_flows.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <optional>

#include "apis/record_auth_response.h"
#include "apis/request_body.h"
#include "apis/resend_guard.h"
#include "core/collections/collection.h"
#include "core/fields/field_password.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/records/record_tokens.h"
#include "dbx/rows.h"
#include "mails/record_mails.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"
#include "tools/security/jwt.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

using core::RecordPtr;
using validation::Collector;
using validation::FieldError;

// Lengths are counted in code points, not bytes, and both limits are inclusive: 255 characters
// pass and 256 fail.
constexpr int64_t kMaxTextLength = 255;
constexpr int64_t kMaxConfirmPasswordLength = 100;

bool IsSuperusers(const core::Collection& collection) {
  return collection.Name == core::kSuperusersCollectionName;
}

// The rules of a required text of min to max characters; false when one failed.
bool CheckText(Collector& errors, const std::string& key, const std::string& value, int64_t min,
               int64_t max) {
  // An empty value gets only the "required" error, never a length error as well.
  if (value.empty()) {
    errors.Add(key, validation::Required());
    return false;
  }
  // Counting code points keeps the limit the same for every script: an "é" stored as two UTF-8
  // bytes counts as one.
  const int64_t length = strings::CountCodePoints(value);
  if (length < min || length > max) {
    errors.Add(key, validation::LengthOutOfRange(min, max));
    return false;
  }
  return true;
}

// The length rules run first, so a value gets at most one error. The result lets a caller skip a
// database lookup for an address that already failed.
bool CheckEmail(Collector& errors, const std::string& key, const std::string& value) {
  if (!CheckText(errors, key, value, 1, kMaxTextLength)) return false;
  if (!validation::IsEmail(value)) {
    errors.Add(key, validation::NotAnEmail());
    return false;
  }
  return true;
}

// A text claim of a token read without verifying it: only to pick what to look up, never trusted.
std::string UnverifiedClaim(std::string_view token, std::string_view name) {
  // A malformed token, a missing claim and a claim that is not a string all come back as an empty
  // string, so callers test for empty and need no separate error path.
  auto parsed = security::ParseUnverifiedJWT(token);
  if (!parsed) return {};
  const auto* value = parsed->claims.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// One answer for every failed token lookup, so the client does not learn why the lookup failed.
FieldError InvalidToken() { return {"validation_invalid_token", "Invalid or expired token."}; }

// The checks every confirm makes of its token's record: the token verified for its kind, and
// it belongs to the path's collection.
std::optional<FieldError> CheckTokenRecord(const Result<RecordPtr>& found,
                                           const core::Collection& collection) {
  // This test must come first, because the next one dereferences the result. The lookup itself is
  // given no collection, so a token that verifies for a record of another auth collection is only
  // caught by comparing the ids.
  if (!found) return InvalidToken();
  if ((*found)->Collection()->Id != collection.Id) {
    return FieldError("validation_token_collection_mismatch",
                      "The provided token is for different auth collection.");
  }
  return std::nullopt;
}

Result<RecordPtr> FindByToken(const core::App& app, const std::string& token, const char* kind) {
  // An empty token fails here without a lookup. The kind passed below ties the token to one flow,
  // so a verification token is not accepted for a password reset.
  if (token.empty()) return Fail("missing token");
  return app.FindAuthRecordByToken(token, {kind});
}

// Answers 204, as when a mail went out, and ends the request with the reason none did, which
// only the request log shows: callers cannot tell known addresses from unknown ones.
Result<> NoContentWithoutMail(core::RequestEvent& e, Error reason) {
  if (auto r = e.NoContent(204); !r) return r;
  return Fail(std::move(reason));
}

// The record of the e-mail in the collection; the error of a failed lookup names both.
Result<RecordPtr> FindByEmail(const core::App& app,
                              const std::shared_ptr<const core::Collection>& collection,
                              const std::string& email) {
  auto record = app.FindAuthRecordByEmail(collection, email);
  if (!record) {
    return Wrap(record.error(),
                fmt::format("failed to fetch {} record with email {}", collection->Name, email));
  }
  return record;
}

// Reads and validates the body of a request route: its one "email".
Result<std::string> ReadEmailBody(core::RequestEvent& e) {
  std::string email;
  BodyFields body;
  body.Text("email", &email);
  // The error is wrapped again only because the result type differs: ReadBody's result carries no
  // string.
  if (auto r = ReadBody(e, body); !r) return Fail(r.error());
  Collector errors;
  // The returned bool can be ignored, since the collector holds the error and ValidatedBody turns
  // it into the failure.
  CheckEmail(errors, "email", email);
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return Fail(r.error());
  return email;
}

Error SuperusersVerified(core::RequestEvent& e) {
  return e.BadRequestError("All superusers are verified by default.");
}

Error SuperusersChangeEmailDirectly(core::RequestEvent& e) {
  return e.BadRequestError("All superusers can change their emails directly.");
}

}  // namespace

// ---- verification

Result<> RecordRequestVerification(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  if (IsSuperusers(**collection)) return Fail(SuperusersVerified(e));

  auto email = ReadEmailBody(e);
  if (!email) return Fail(email.error());
  auto record = FindByEmail(e.app, *collection, *email);
  // An unknown address answers the same 204 as a known one.
  if (!record) return NoContentWithoutMail(e, record.error());
  // The guard holds back only unverified records. A verified one goes on to the hook, and the
  // handler below ends it with a 204 and no mail.
  if (!(*record)->Verified() && HasResendGuard(e.app, VerificationGuardKey(**record))) {
    return NoContentWithoutMail(
        e, Error("try again later - you've already requested a verification email"));
  }

  core::RecordRequestVerificationRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  // The record is moved into the event, so the local result must not be used after this line.
  event.record = std::move(*record);
  return e.app.OnRecordRequestVerificationRequest().Trigger(
      event, [](core::RecordRequestVerificationRequestEvent& ev) -> Result<> {
        if (ev.record->Verified()) return ev.NoContent(204);
        // The guard follows every attempt, sent or not: a failing mail server is not retried
        // by repeated requests.
        routine::FireAndForget([app = ev.app, record = ev.record] {
          // The task holds its own copies of the app and the record pointer, since the event may
          // be gone when it runs. The 204 does not wait for the mail, so a failure can only be
          // logged.
          if (auto r = mails::SendRecordVerification(app, record); !r) {
            app.Logger().Error("Failed to send verification email",
                               {{"error", r.error().Message()}});
          }
          SetResendGuard(app, VerificationGuardKey(*record));
        });
        return ev.NoContent(204);
      });
}

Result<> RecordConfirmVerification(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  if (IsSuperusers(**collection)) return Fail(SuperusersVerified(e));

  std::string token;
  BodyFields body;
  body.Text("token", &token);
  if (auto r = ReadBody(e, body); !r) return r;
  Collector errors;
  // The checks run from cheap to costly and stop at the first failure, so the token gets one error
  // at most. The claim test reads the token unverified, which is enough to report a missing claim
  // but proves nothing about the token.
  if (token.empty()) {
    errors.Add("token", validation::Required());
  } else if (UnverifiedClaim(token, core::kTokenClaimEmail).empty()) {
    errors.Add("token",
               FieldError("validation_invalid_token_claims", "Missing email token claim."));
  } else {
    auto found = FindByToken(e.app, token, core::kTokenTypeVerification);
    if (auto failed = CheckTokenRecord(found, **collection)) {
      // A token stays bound to the address it was issued for. If the record's e-mail has changed
      // since, accepting the token would mark the new address verified without proof.
      errors.Add("token", *failed);
    } else if ((*found)->Email() != UnverifiedClaim(token, core::kTokenClaimEmail)) {
      errors.Add("token", FieldError("validation_token_email_mismatch",
                                     "The record email doesn't match with the requested token "
                                     "claims."));
    }
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  // The record found during validation is out of scope by now. Looking it up again also refuses a
  // token that stopped verifying in between.
  auto record = FindByToken(e.app, token, core::kTokenTypeVerification);
  if (!record) {
    return Fail(e.BadRequestError("Invalid or expired verification token.", record.error()));
  }

  // Read before the record is moved and before any hook runs, so a hook that sets the flag on the
  // record does not make the handler skip its save.
  const bool was_verified = (*record)->Verified();
  core::RecordConfirmVerificationRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(*record);
  return e.app.OnRecordConfirmVerificationRequest().Trigger(
      event, [was_verified](core::RecordConfirmVerificationRequestEvent& ev) -> Result<> {
        // Confirming twice is not an error: an already verified record gets the same 204, with
        // nothing saved.
        if (was_verified) return ev.NoContent(204);
        ev.record->SetVerified(true);
        if (auto r = ev.app.Save(ev.record); !r) {
          return Fail(
              ev.BadRequestError("An error occurred while saving the verified state.", r.error()));
        }
        // Cleared only after the save succeeded; a failed save leaves the guard in place.
        ClearResendGuard(ev.app, VerificationGuardKey(*ev.record));
        return ev.NoContent(204);
      });
}

// ---- password reset

Result<> RecordRequestPasswordReset(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  // Superusers are not refused here, unlike in the verification flow; what counts is that the
  // collection allows passwords.
  if (!(*collection)->Auth.PasswordAuth.Enabled) {
    return Fail(
        e.BadRequestError("The collection is not configured to allow password authentication."));
  }

  auto email = ReadEmailBody(e);
  if (!email) return Fail(email.error());
  auto record = FindByEmail(e.app, *collection, *email);
  if (!record) return NoContentWithoutMail(e, record.error());
  // This guard applies whether or not the record is verified, since a reset is open to both.
  if (HasResendGuard(e.app, PasswordResetGuardKey(**record))) {
    return NoContentWithoutMail(
        e, Error("try again later - you've already requested a password reset email"));
  }

  core::RecordRequestPasswordResetRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(*record);
  return e.app.OnRecordRequestPasswordResetRequest().Trigger(
      event, [](core::RecordRequestPasswordResetRequestEvent& ev) -> Result<> {
        routine::FireAndForget([app = ev.app, record = ev.record] {
          if (auto r = mails::SendRecordPasswordReset(app, record); !r) {
            app.Logger().Error("Failed to send password reset email",
                               {{"error", r.error().Message()}});
            // Returning here leaves the guard unset, so after a failed mail the user can ask again
            // at once. The verification flow sets its guard even then.
            return;
          }
          SetResendGuard(app, PasswordResetGuardKey(*record));
        });
        return ev.NoContent(204);
      });
}

namespace {

// The shortest password the collection's password field takes, at least 1.
int64_t MinPasswordLength(const core::Collection& collection) {
  // The cast gives null when the field is missing or of another type, and the minimum then falls
  // back to 1. A Min of 8 gives 8, and a Min of 0 gives 1.
  auto field =
      std::dynamic_pointer_cast<core::PasswordField>(collection.Fields.GetByName("password"));
  return field && field->Min > 0 ? field->Min : 1;
}

}  // namespace

Result<> RecordConfirmPasswordReset(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());

  std::string token;
  std::string password;
  std::string password_confirm;
  BodyFields body;
  body.Text("token", &token).Text("password", &password).Text("passwordConfirm", &password_confirm);
  if (auto r = ReadBody(e, body); !r) return r;
  // Errors of all three fields are gathered before answering, so a client sees a bad token and a
  // short password in one response.
  Collector errors;
  if (token.empty()) {
    errors.Add("token", validation::Required());
  } else if (auto failed = CheckTokenRecord(
                 FindByToken(e.app, token, core::kTokenTypePasswordReset), **collection)) {
    errors.Add("token", *failed);
  }
  // The minimum comes from the collection's field, the maximum from the constant of this API.
  CheckText(errors, "password", password, MinPasswordLength(**collection), kMaxTextLength);
  if (password_confirm.empty()) {
    // The confirmation is compared even when the password itself failed, so "abc" against "abd"
    // reports a mismatch besides any length error.
    errors.Add("passwordConfirm", validation::Required());
  } else if (password_confirm != password) {
    errors.Add("passwordConfirm", validation::ValuesMismatch());
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  auto record = FindByToken(e.app, token, core::kTokenTypePasswordReset);
  if (!record) {
    return Fail(e.BadRequestError("Invalid or expired password reset token.", record.error()));
  }

  core::RecordConfirmPasswordResetRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(*record);
  // The lookup above has verified the token by now, so its claim can be relied on. The handler
  // captures this string and the password by reference, which needs Trigger to run it before this
  // function returns.
  const std::string token_email = UnverifiedClaim(token, core::kTokenClaimEmail);
  return e.app.OnRecordConfirmPasswordResetRequest().Trigger(
      event,
      [&password, &token_email](core::RecordConfirmPasswordResetRequestEvent& ev) -> Result<> {
        // Changes the record in memory only; the single save below stores the password and the
        // verified flag together.
        ev.record->SetPassword(password);
        // The mail reached the address the token was issued for.
        if (!ev.record->Verified() && token_email == ev.record->Email()) {
          ev.record->SetVerified(true);
        }
        // A new password renews the record's token key: this token and every earlier one of
        // the record stop verifying, and its sessions end.
        if (auto r = ev.app.Save(ev.record); !r) {
          return Fail(ev.BadRequestError("Failed to set new password.", r.error()));
        }
        // Done after the save, so a reset that failed does not lift the guard on further mails.
        ClearResendGuard(ev.app, PasswordResetGuardKey(*ev.record));
        return ev.NoContent(204);
      });
}

// ---- e-mail change

Result<> RecordRequestEmailChange(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  if (IsSuperusers(**collection)) return Fail(SuperusersChangeEmailDirectly(e));
  // A reference to the request's own record: the change is always asked for by its owner, never
  // for an address given in the body.
  const RecordPtr& record = e.auth;
  if (!record)
    return Fail(e.UnauthorizedError("The request requires valid record authorization token."));

  std::string new_email;
  BodyFields body;
  body.Text("newEmail", &new_email);
  if (auto r = ReadBody(e, body); !r) return r;
  Collector errors;
  // The address is looked up only once it is well formed. A match on the record itself adds no
  // error in the branches below.
  if (CheckEmail(errors, "newEmail", new_email)) {
    if (new_email == record->Email()) {
      errors.Add("newEmail", validation::NotInInvalid());
    } else if (auto taken = e.app.FindAuthRecordByEmail(*collection, new_email);
               taken && (*taken)->Id != record->Id) {
      // The wording does not say that the address is taken.
      errors.Add("newEmail",
                 FieldError("validation_invalid_new_email", "Invalid new email address."));
    } else if (!taken && !taken.error().Is(dbx::ErrNoRows())) {
      // No rows means the address is free and adds nothing. Other lookup errors must stop the
      // request, or a failing database would pass for a free address.
      errors.Add("newEmail", Result<>(Fail(taken.error())));
    }
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  core::RecordRequestEmailChangeRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = record;
  event.new_email = new_email;
  return e.app.OnRecordRequestEmailChangeRequest().Trigger(
      event, [](core::RecordRequestEmailChangeRequestEvent& ev) -> Result<> {
        // Sent within the request, not on a background task, so a mail failure reaches the client
        // as a bad request. The address is read from the event, so a change made by a hook takes
        // effect.
        if (auto r = mails::SendRecordChangeEmail(ev.app, ev.record, ev.new_email); !r) {
          return Fail(ev.BadRequestError("Failed to request email change.", r.error()));
        }
        return ev.NoContent(204);
      });
}

// Takes both the mailed token and the record's current password, so holding the token alone is not
// enough to move the account to another address.
Result<> RecordConfirmEmailChange(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  if (IsSuperusers(**collection)) return Fail(SuperusersChangeEmailDirectly(e));

  std::string token;
  std::string password;
  BodyFields body;
  body.Text("token", &token).Text("password", &password);
  if (auto r = ReadBody(e, body); !r) return r;

  // One lookup serves the token's rules and the password's.
  const Result<RecordPtr> found = FindByToken(e.app, token, core::kTokenTypeEmailChange);
  // Read before the token is verified, so the value may be made up; the chain below uses it for a
  // lookup only after the token's record has passed its checks.
  const std::string new_email = UnverifiedClaim(token, core::kTokenClaimNewEmail);
  Collector errors;
  if (token.empty()) {
    errors.Add("token", validation::Required());
  } else if (new_email.empty()) {
    errors.Add("token", FieldError("validation_invalid_token_payload",
                                   "Invalid token payload - newEmail must be set."));
  } else if (auto failed = CheckTokenRecord(found, **collection)) {
    errors.Add("token", *failed);
  } else if (auto taken = e.app.FindAuthRecordByEmail(*collection, new_email); taken) {
    // Only asked once the token verified: a made-up token must not tell which addresses are
    // registered.
    errors.Add("token", FieldError("validation_existing_token_email",
                                   "The new email address is already registered: " + new_email));
  }
  // A password that is empty or has 101 characters gets only its text error and is never compared.
  // When the token lookup failed there is no record to compare with, so a password of valid length
  // is reported as invalid too.
  if (CheckText(errors, "password", password, 1, kMaxConfirmPasswordLength) &&
      !(found && (*found)->ValidatePassword(password))) {
    errors.Add("password", FieldError("validation_invalid_password",
                                      "Missing or invalid auth record password."));
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  // A fresh lookup after validation, so a token that stopped verifying in between ends here and
  // the hook gets the record as it is now.
  auto record = FindByToken(e.app, token, core::kTokenTypeEmailChange);
  if (!record) return Fail(e.BadRequestError("Invalid or expired token.", record.error()));

  core::RecordConfirmEmailChangeRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(*record);
  event.new_email = new_email;
  return e.app.OnRecordConfirmEmailChangeRequest().Trigger(
      event, [](core::RecordConfirmEmailChangeRequestEvent& ev) -> Result<> {
        // Takes the address from the event, so a hook may replace it. The new address and the
        // verified flag go into one save, and neither is stored without the other.
        ev.record->SetEmail(ev.new_email);
        ev.record->SetVerified(true);
        // A new e-mail renews the token key, as a new password does.
        if (auto r = ev.app.Save(ev.record); !r) {
          return Fail(ev.BadRequestError("Failed to confirm email change.", r.error()));
        }
        return ev.NoContent(204);
      });
}

}  // namespace kd::apis
