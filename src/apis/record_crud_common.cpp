#include "apis/record_crud_common.h"

#include "apis/rate_limit.h"
#include "apis/record_helpers.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "forms/record_upsert.h"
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

Result<std::shared_ptr<core::Record>> FindRecordUnderRule(core::RequestEvent& e,
                                                          const RecordRequest& request,
                                                          std::string_view id,
                                                          const std::optional<std::string>& rule) {
  std::vector<core::RecordQueryFilter> filters;
  if (!request.info->HasSuperuserAuth() && rule && !rule->empty()) {
    filters.push_back(RuleFilter(e.app, request.collection, request.info, *rule));
  }
  auto record = e.app.FindRecordById(request.collection, id, filters);
  if (!record) return Fail(e.NotFoundError("", record.error()));
  return record;
}

void InitRecordEvent(core::RecordRequestEvent& event, core::RequestEvent& e,
                     const RecordRequest& request, std::shared_ptr<core::Record> record) {
  event.ShareRequestOf(e);
  event.collection = request.collection;
  event.record = std::move(record);
}

Result<> SubmitAndRespond(core::RequestEvent& e, forms::RecordUpsert& form,
                          std::string_view failure_message, FinalizerRun& run) {
  if (auto r = form.Submit(); !r) {
    return Fail(FirstApiError({r.error(), e.BadRequestError(failure_message, r.error())}));
  }
  if (auto r = RespondWithRecord(e, form.Record(), 200); !r) return r;
  return run.AfterAnswer(e, form.Record());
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
