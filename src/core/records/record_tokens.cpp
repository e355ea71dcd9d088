/*
 * Issues signed tokens for auth records and turns a token back into its record. Each
 * Record::New...Token method hands its kind and extra claims to IssueToken, which signs with the
 * record's token key joined to the collection's secret for that kind. App::FindAuthRecordByToken
 * goes the other way: it reads the unverified claims to locate the record, rebuilds the same key
 * and only then checks the signature. Both directions must build the key alike, or issued tokens
 * stop verifying.
 */
#include "core/records/record_tokens.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json/object.hpp>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "tools/security/jwt.h"
#include "tools/types/quote.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// The collection's secret and duration of a token kind; null for a kind that has none.
const TokenConfig* TokenConfigOf(const AuthOptions& auth, std::string_view type) {
  // The result points into auth, so it is valid only as long as the collection that owns those
  // options.
  if (type == kTokenTypeAuth) return &auth.AuthToken;
  if (type == kTokenTypeFile) return &auth.FileToken;
  if (type == kTokenTypeEmailChange) return &auth.EmailChangeToken;
  if (type == kTokenTypeVerification) return &auth.VerificationToken;
  if (type == kTokenTypePasswordReset) return &auth.PasswordResetToken;
  return nullptr;
}

// Signs the claims of a token of the kind for the record: its "type", "id" and "collectionId",
// then the extra claims.
Result<std::string> IssueToken(const Record& record, std::string_view type, json::object extra,
                               std::chrono::seconds duration = std::chrono::seconds::zero()) {
  const auto& collection = record.Collection();
  if (!collection || !collection->IsAuth()) return Fail(ErrNotAuthRecord());
  // Dereferenced without a check because the callers below pass only kinds that TokenConfigOf
  // knows; a new kind must be added there first.
  const TokenConfig& config = *TokenConfigOf(collection->Auth, type);
  const std::string key = record.TokenKey() + config.Secret;
  if (key.empty()) return Fail(ErrMissingSigningKey());

  json::object claims;
  claims.reserve(3 + extra.size());
  claims[kTokenClaimType] = type;
  claims[kTokenClaimId] = record.Id;
  claims[kTokenClaimCollectionId] = collection->Id;
  // Extra claims are written last, so one named like a standard claim would replace it.
  for (auto& entry : extra) claims[entry.key()] = std::move(entry.value());
  // A zero or negative duration falls back to the one configured for the kind.
  return security::NewJWT(
      claims, key, duration > std::chrono::seconds::zero() ? duration : config.DurationTime());
}

// A claim that must be a non-empty text.
std::string_view TextClaim(const json::object& claims, std::string_view name) {
  // Missing, non-text and empty claims all come back as an empty view, so one empty() test covers
  // them. The view borrows from claims.
  const json::value* value = claims.if_contains(name);
  if (!value || !value->is_string()) return {};
  return value->get_string();
}

}  // namespace

const Error& ErrNotAuthRecord() {
  static const Error kError = Error::Sentinel("not an auth collection record");
  return kError;
}

const Error& ErrMissingSigningKey() {
  static const Error kError = Error::Sentinel("missing or invalid signing key");
  return kError;
}

Result<std::string> Record::NewAuthToken() const {
  return IssueToken(*this, kTokenTypeAuth, {{kTokenClaimRefreshable, true}});
}

// Differs from NewAuthToken in its false refreshable claim and the caller's duration; zero still
// means the configured one.
Result<std::string> Record::NewStaticAuthToken(std::chrono::seconds duration) const {
  return IssueToken(*this, kTokenTypeAuth, {{kTokenClaimRefreshable, false}}, duration);
}

Result<std::string> Record::NewVerificationToken() const {
  return IssueToken(*this, kTokenTypeVerification, {{kTokenClaimEmail, Email()}});
}

Result<std::string> Record::NewPasswordResetToken() const {
  return IssueToken(*this, kTokenTypePasswordReset, {{kTokenClaimEmail, Email()}});
}

Result<std::string> Record::NewEmailChangeToken(std::string_view new_email) const {
  return IssueToken(*this, kTokenTypeEmailChange,
                    {{kTokenClaimEmail, Email()}, {kTokenClaimNewEmail, new_email}});
}

Result<std::string> Record::NewFileToken() const { return IssueToken(*this, kTokenTypeFile, {}); }

Result<RecordPtr> App::FindAuthRecordByToken(std::string_view token,
                                             const std::vector<std::string>& valid_types) const {
  if (token.empty()) return Fail("missing token");

  // Expired tokens end here, before any database access. The claims only say which record's key
  // to verify with: nothing is decided by them until the signature holds.
  auto unverified = security::ParseUnverifiedJWT(token);
  if (!unverified) return Fail(unverified.error());
  if (unverified->error) return Fail(*unverified->error);
  const json::object& claims = unverified->claims;

  // These views point into unverified, which has to outlive their last use below.
  const std::string_view id = TextClaim(claims, kTokenClaimId);
  const std::string_view collection_id = TextClaim(claims, kTokenClaimCollectionId);
  const std::string_view type = TextClaim(claims, kTokenClaimType);
  if (id.empty() || collection_id.empty() || type.empty()) {
    return Fail("missing or invalid token claims");
  }
  // An empty valid_types accepts any kind, which is why the config lookup further down can still
  // meet an unknown one.
  if (!valid_types.empty() &&
      std::find(valid_types.begin(), valid_types.end(), type) == valid_types.end()) {
    return Failf("invalid token type {}, expects {}", types::QuoteGo(type),
                 types::QuoteGo(fmt::format("{}", fmt::join(valid_types, ","))));
  }

  // The record has to be loaded before the signature check, since its token key is half of the
  // signing key.
  auto record = FindRecordById(collection_id, id);
  if (!record) return Fail(record.error());
  const auto& collection = (*record)->Collection();
  if (!collection->IsAuth())
    return Fail("the token is not associated to an auth collection record");

  const TokenConfig* config = TokenConfigOf(collection->Auth, type);
  if (!config) return Fail("unknown token type " + std::string(type));
  // The type claim picks the secret, so a token whose type was altered is checked against another
  // kind's key.
  if (auto verified = security::ParseJWT(token, (*record)->TokenKey() + config->Secret);
      !verified) {
    return Fail(verified.error());
  }
  return std::move(*record);
}

}  // namespace kd::core
