/*
 * Gives out auth responses without a fresh sign-in: one route renews the session of the record
 * behind the request, the other makes a token of a chosen duration for a record named in the path.
 * The refresh checks the token's own claims first, then runs its hook around the answer. The
 * impersonation has no hook here and answers directly with the token it made.
 */
#include "apis/record_auth.h"

#include <chrono>

#include "apis/middlewares.h"
#include "apis/record_auth_response.h"
#include "apis/request_body.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/records/record_tokens.h"
#include "tools/security/jwt.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

// Whether the request's own token (already verified by the auth middleware) may be refreshed.
bool RequestTokenRefreshable(const core::RequestEvent& e) {
  const std::string_view token = RequestAuthToken(*e.Request);
  auto claims = security::ParseUnverifiedJWT(token);
  if (!claims) return false;
  // A claim that is missing or not a boolean counts as not refreshable.
  const auto* refreshable = claims->claims.if_contains(core::kTokenClaimRefreshable);
  return refreshable && refreshable->is_bool() && refreshable->get_bool();
}

}  // namespace

Result<> RecordAuthRefresh(core::RequestEvent& e) {
  if (!RequestTokenRefreshable(e)) {
    return Fail(e.ForbiddenError("The current auth token is not refreshable."));
  }
  core::RecordAuthRefreshRequestEvent event(e.app);
  event.ShareRequestOf(e);
  // e.auth is dereferenced unchecked, so this route needs an authenticated record on the request.
  event.collection = e.auth->Collection();
  event.record = e.auth;
  return e.app.OnRecordAuthRefreshRequest().Trigger(
      event, [](core::RecordAuthRefreshRequestEvent& ev) -> Result<> {
        return RecordAuthResponse(ev, ev.record, "");
      });
}

Result<> RecordAuthImpersonate(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  auto record = e.app.FindRecordById(*collection, e.Request->PathValue("id"));
  if (!record) return Fail(e.NotFoundError("", record.error()));

  // The starting 0 passes the check below, while -1 is refused with an error on "duration".
  int64_t duration = 0;
  BodyFields body;
  body.Int("duration", &duration);
  if (auto r = ReadBody(e, body); !r) return r;
  validation::Collector errors;
  if (duration < 0) errors.Add("duration", validation::MinGreaterEqual("0"));
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  auto token = (*record)->NewStaticAuthToken(std::chrono::seconds(duration));
  if (!token) {
    return Fail(e.InternalServerError("Failed to generate static auth token", token.error()));
  }
  return RecordAuthResponseWithToken(e, *record, std::move(*token), "");
}

}  // namespace kd::apis
