#include "apis/record_crud_common.h"

#include "apis/rate_limit.h"
#include "apis/record_helpers.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "tools/router/api_error.h"

namespace kd::apis {

Result<RecordRequest> StartRecordRequest(core::RequestEvent& e, std::string_view tag, bool writes) {
  auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection) return Fail(e.NotFoundError("Missing collection context.", collection.error()));
  if (writes && (*collection)->IsView()) {
    return Fail(e.BadRequestError("Unsupported collection type."));
  }
  if (auto r = CheckCollectionRateLimit(e, **collection, {std::string(tag)}); !r) {
    return Fail(r.error());
  }
  auto info = e.RequestInfo();
  if (!info) {
    // The request information holds the bound body: for a write, this is its reading.
    const char* message = writes ? "Failed to read the submitted data." : "";
    return Fail(FirstApiError({info.error(), e.BadRequestError(message, info.error())}));
  }
  return RecordRequest{std::move(*collection), std::move(*info)};
}

Error OnlySuperusersError() {
  return router::NewForbiddenError("Only superusers can perform this action.");
}

Result<> RespondWithRecord(core::RequestEvent& e, const std::shared_ptr<core::Record>& record,
                           int status) {
  if (auto r = EnrichRecord(e, record); !r) {
    return Fail(
        FirstApiError({r.error(), e.InternalServerError("Failed to enrich record", r.error())}));
  }
  std::string text;
  record->AppendJSON(text);
  return e.JSONText(status, std::move(text));
}

Result<> FinalizerRun::Run(core::RequestEvent& e, const std::shared_ptr<core::Record>& record) {
  if (!finalizer_) return {};
  auto r = finalizer_(record);
  if (r) return {};
  return Fail(e.InternalServerError("", raw_step_.empty() ? r.error() : r.error().Wrap(raw_step_)));
}

Result<> FinalizerRun::AfterAnswer(core::RequestEvent& e,
                                   const std::shared_ptr<core::Record>& record) {
  answered_ = true;
  return Run(e, record);
}

Result<> FinalizerRun::AfterChain(core::RequestEvent& e, Result<> chain,
                                  const std::shared_ptr<core::Record>& record) {
  if (!chain || answered_) return chain;
  return Run(e, record);
}

}  // namespace kd::apis
