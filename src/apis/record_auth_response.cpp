#include "apis/record_auth_response.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "core/auth/mfa.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "tools/logger/logger.h"
#include "tools/router/response_writer.h"

namespace kd::apis {

namespace json = boost::json;

namespace {

constexpr char kMFAIdKey[] = "mfaId";

Error AuthRuleRefused(core::RequestEvent& e, std::optional<Error> raw = std::nullopt) {
  return e.ForbiddenError(
      "The request doesn't satisfy the collection requirements to authenticate.", std::move(raw));
}

// The id of a new MFA entry when the sign-in still needs its second factor; empty when it may
// complete (no MFA, or the second factor that consumes its entry).
Result<std::string> CheckMFA(core::RequestEvent& e, const std::shared_ptr<core::Record>& record,
                             std::string_view method) {
  const auto& collection = *record->Collection();
  const auto& mfa_config = collection.Auth.MFA;
  if (!mfa_config.Enabled || method.empty()) return std::string();

  if (!mfa_config.Rule.empty()) {
    auto info = e.RequestInfo();
    if (!info) return Fail(e.BadRequestError("Failed to authenticate.", info.error()));
    auto applies = e.app.CanAccessRecord(*record, *info, mfa_config.Rule);
    if (!applies) {
      return Fail(e.BadRequestError("Failed to authenticate.",
                                    applies.error().Wrap("MFA rule failure")));
    }
    if (!*applies) return std::string();
  }

  std::string mfa_id(e.Request->QueryValue(kMFAIdKey));
  if (mfa_id.empty()) {
    BodyFields body;
    body.Text(kMFAIdKey, &mfa_id);
    if (auto r = e.BindBody(body); !r) {
      return Fail(e.BadRequestError("Failed to read MFA Id", r.error()));
    }
  }

  if (mfa_id.empty()) {
    auto mfa = core::NewMFA(e.app);
    mfa->SetCollectionRef(collection.Id);
    mfa->SetRecordRef(record->Id);
    mfa->SetMethod(method);
    if (auto r = e.app.Save(mfa); !r) {
      return Fail(e.InternalServerError("Failed to create MFA record", r.error()));
    }
    return mfa->Id();
  }

  auto forget = [&e](const core::MFAPtr& mfa) {
    if (auto r = e.app.Delete(mfa); !r) {
      e.app.Logger().Warn("Failed to delete expired MFA record",
                          {{"error", r.error().Message()}, {"mfaId", mfa->Id()}});
    }
  };
  auto mfa = core::FindMFAById(e.app, mfa_id);
  if (!mfa) return Fail(e.BadRequestError("Invalid or expired MFA session.", mfa.error()));
  if ((*mfa)->HasExpired(mfa_config.DurationTime())) {
    forget(*mfa);
    return Fail(e.BadRequestError("Invalid or expired MFA session.", Error("the mfa is expired")));
  }
  if ((*mfa)->RecordRef() != record->Id || (*mfa)->CollectionRef() != collection.Id) {
    return Fail(e.BadRequestError("Invalid MFA session."));
  }
  if ((*mfa)->Method() == method) {
    return Fail(e.BadRequestError("A different authentication method is required."));
  }
  forget(*mfa);
  return std::string();
}

// The JSON of meta, when it holds any.
std::optional<json::value> MetaJSON(const std::any& meta) {
  if (const auto* value = std::any_cast<json::value>(&meta)) {
    if (value->is_null() || (value->is_object() && value->as_object().empty())) return {};
    return *value;
  }
  if (const auto* object = std::any_cast<json::object>(&meta)) {
    if (object->empty()) return {};
    return json::value(*object);
  }
  return {};
}

Result<> AnswerAuth(core::RecordAuthRequestEvent& e) {
  if (router::Written(*e.Response)) return {};

  auto mfa_id = CheckMFA(e, e.record, e.auth_method);
  if (!mfa_id) return Fail(mfa_id.error());
  if (!mfa_id->empty()) {
    if (auto r = e.JSON(401, json::object{{kMFAIdKey, *mfa_id}}); !r) return r;
    return Fail("mfa required");
  }

  auto info = e.RequestInfo();
  if (!info) return Fail(FirstApiError({info.error()}));
  auto as_record = std::make_shared<core::RequestInfo>((*info)->Clone());
  as_record->Auth = e.record;
  if (auto r = EnrichRecordAs(e, e.record, as_record,
                              "[recordAuthResponse] Failed to expand relations");
      !r) {
    return Fail(FirstApiError({r.error(), e.InternalServerError("Failed to enrich record", r.error())}));
  }

  if (!e.auth_method.empty() && e.collection->Auth.AuthAlert.Enabled) {
    if (auto r = RecordLoginAlert(e, e.record); !r) {
      e.app.Logger().Warn("[recordAuthResponse] Failed to send login alert",
                          {{"error", r.error().Message()}});
    }
  }

  std::string text = "{";
  if (auto meta = MetaJSON(e.meta)) {
    text += "\"meta\":";
    text += json::serialize(*meta);
    text += ',';
  }
  text += "\"record\":";
  e.record->AppendJSON(text);
  text += ",\"token\":";
  text += json::serialize(json::string(e.token));
  text += '}';
  return e.JSONText(200, std::move(text));
}

}  // namespace

Result<std::shared_ptr<const core::Collection>> FindAuthCollectionFromPath(core::RequestEvent& e) {
  auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection || !(*collection)->IsAuth()) {
    return Fail(e.NotFoundError("Missing or invalid auth collection context.",
                                collection ? std::nullopt : std::optional(collection.error())));
  }
  return collection;
}

Result<> RecordAuthResponse(core::RequestEvent& e, const std::shared_ptr<core::Record>& record,
                            std::string_view auth_method, std::any meta) {
  auto token = record->NewAuthToken();
  if (!token) return Fail(e.InternalServerError("Failed to create auth token.", token.error()));
  return RecordAuthResponseWithToken(e, record, std::move(*token), auth_method, std::move(meta));
}

Result<> RecordAuthResponseWithToken(core::RequestEvent& e,
                                     const std::shared_ptr<core::Record>& record,
                                     std::string token, std::string_view auth_method,
                                     std::any meta) {
  auto info = e.RequestInfo();
  if (!info) return Fail(FirstApiError({info.error()}));
  auto can = e.app.CanAccessRecord(*record, *info, record->Collection()->Auth.AuthRule);
  if (!can) return Fail(AuthRuleRefused(e, can.error()));
  if (!*can) return Fail(AuthRuleRefused(e));

  core::RecordAuthRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = record->Collection();
  event.record = record;
  event.token = std::move(token);
  event.meta = std::move(meta);
  event.auth_method = auth_method;
  return e.app.OnRecordAuthRequest().Trigger(
      event, [](core::RecordAuthRequestEvent& ev) -> Result<> { return AnswerAuth(ev); });
}

}  // namespace kd::apis
