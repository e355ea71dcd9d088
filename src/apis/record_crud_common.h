// The steps every handler of the record API shares: the collection of the path, its rate limit,
// the request information, the answer with one record, and the finalizer of the batch API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/record_crud.h"
#include "core/app/events.h"

namespace kd::forms {
class RecordUpsert;
}

namespace kd::apis {

struct RecordRequest {
  std::shared_ptr<const core::Collection> collection;
  std::shared_ptr<core::RequestInfo> info;
};

// The collection named in the path (404 "Missing collection context."), refused when it is a
// view and the operation writes (400), its rate limit for the tag, and the request information
// (whose body, when it cannot be read, is a 400 "Failed to read the submitted data." for writes).
Result<RecordRequest> StartRecordRequest(core::RequestEvent& e, std::string_view tag, bool writes);

// 403 "Only superusers can perform this action.": a rule that is not set.
Error OnlySuperusersError();

// The record of the collection with that id, read with the rule in its query unless a superuser
// asks (the rule must be set). Missing, hidden by the rule, or a rule that does not build: the
// same 404.
Result<std::shared_ptr<core::Record>> FindRecordUnderRule(core::RequestEvent& e,
                                                          const RecordRequest& request,
                                                          std::string_view id,
                                                          const std::optional<std::string>& rule);

// Makes event the hook event of e's request about the record.
void InitRecordEvent(core::RecordRequestEvent& event, core::RequestEvent& e,
                     const RecordRequest& request, std::shared_ptr<core::Record> record);

// Enriches the record for the caller (500 "Failed to enrich record." when the hooks fail) and
// answers with its JSON.
Result<> RespondWithRecord(core::RequestEvent& e, const std::shared_ptr<core::Record>& record,
                           int status);

// Runs a finalizer once: after the answer, or after the hook chain when a hook answered without
// reaching the final step. Its failure is a 500 whose raw error is wrapped with raw_step (when
// given).
class FinalizerRun {
 public:
  FinalizerRun(const RecordFinalizer& finalizer, std::string raw_step)
      : finalizer_(finalizer), raw_step_(std::move(raw_step)) {}

  Result<> AfterAnswer(core::RequestEvent& e, const std::shared_ptr<core::Record>& record);
  Result<> AfterChain(core::RequestEvent& e, Result<> chain,
                      const std::shared_ptr<core::Record>& record);

 private:
  Result<> Run(core::RequestEvent& e, const std::shared_ptr<core::Record>& record);

  const RecordFinalizer& finalizer_;
  const std::string raw_step_;
  bool answered_ = false;
};

// The end of a create or update: the form submitted (its failure a 400 with the message and the
// field errors), the record answered, then the finalizer.
Result<> SubmitAndRespond(core::RequestEvent& e, forms::RecordUpsert& form,
                          std::string_view failure_message, FinalizerRun& run);

}  // namespace kd::apis
