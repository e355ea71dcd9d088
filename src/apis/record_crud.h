// The record API under "/api/collections/{collection}/records": list, view, create, update and
// delete of any collection's records under its access rules.
//
// A rule that is not set lets only superusers through (403 for others); an empty rule lets
// everybody; any other rule is a filter the request must satisfy. List and view apply the rule
// inside their queries, so a record the rule hides is answered exactly like a missing one. Each
// operation fires its request hook; the hook's final step does the work and answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apis/middlewares.h"
#include "core/app/events.h"
#include "tools/router/router.h"

namespace kd::apis {

// Called with the saved or deleted record after the answer was written, or after the hook chain
// when a hook answered by itself (the batch API runs its sub-requests through it).
using RecordFinalizer = std::function<Result<>(const std::shared_ptr<core::Record>& record)>;
using RecordAction = router::ActionFunc<core::RequestEvent>;

Result<> RecordsList(core::RequestEvent& e);
Result<> RecordView(core::RequestEvent& e);
RecordAction RecordCreate(RecordFinalizer finalizer = nullptr);
RecordAction RecordUpdate(RecordFinalizer finalizer = nullptr);
RecordAction RecordDelete(RecordFinalizer finalizer = nullptr);

// The body limit of the routes that write records of the collection named in the path: the
// default limit plus what the collection's fields may take (a view collection takes nothing
// more); 404 for an unknown collection.
Middleware DynamicCollectionBodyLimit(std::string collection_path_param = "collection");

}  // namespace kd::apis
