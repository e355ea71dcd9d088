// What the record API shares with the auth API, realtime and batch: enriching records for the
// caller, the ApiError a failure is answered with, the submitted data of a request, access rules
// as query conditions, and the manage rule of auth collections.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/events.h"

namespace kd::dbx {
class SelectQuery;
}
namespace kd::core {
class Collection;
class Record;
}  // namespace kd::core

namespace kd::apis {

using RecordPtr = std::shared_ptr<core::Record>;

// Fires OnRecordEnrich for each record (chained: the chain of one record goes on into the next
// record's), then applies the default enriching: superusers see every field and e-mail, an auth
// record shows its e-mail to itself and to its managers, and the relations of the default
// expands and of the "expand" query parameter are expanded through the related collections' view
// rules. A failure of the default enriching is logged and leaves the records as they are; only
// the hooks' own failures are returned.
Result<> EnrichRecords(core::RequestEvent& e, const std::vector<RecordPtr>& records,
                       const std::vector<std::string>& default_expands = {});
Result<> EnrichRecord(core::RequestEvent& e, const RecordPtr& record,
                      const std::vector<std::string>& default_expands = {});
// The same for the request information given (the auth API shows a signed-in record as that
// record sees itself); a failed default enriching is logged with failure_message.
Result<> EnrichRecordAs(core::RequestEvent& e, const RecordPtr& record,
                        std::shared_ptr<const core::RequestInfo> info,
                        std::string_view failure_message);
// The same outside of a request (realtime messages), with the expands given.
Result<> EnrichRecordsFor(const core::App& app, const std::vector<RecordPtr>& records,
                          const std::shared_ptr<const core::RequestInfo>& info,
                          const std::vector<std::string>& expands,
                          std::string_view failure_message);

// The first of the errors that is or wraps an ApiError; without one, a 500 with the generic
// message and the errors joined as its raw error. Handlers list the underlying error first and
// their own ApiError second, so an ApiError raised deeper (a 413 of the body limit, one of a
// hook) wins.
Error FirstApiError(std::initializer_list<Error> errors);

// 400 for a failed action: the message with the field errors when the failure carries them,
// else the message, " Raw error: " and a line break before the failure's text.
Error FieldOrRawError(core::RequestEvent& e, std::string_view message, const Error& error);

// The request body as record data: modifier keys ("tags+") applied against the record, the
// uploads of a multipart request added under the file fields' keys (each key optionally behind
// key_prefix and "."), and, unless a superuser asks, the hidden fields left out (an auth
// collection's "password" stays).
Result<boost::json::object> RecordDataFromRequest(core::RequestEvent& e, const core::Record& record,
                                                  std::string_view key_prefix = {});

// The rule as a condition of a record query over the collection (hidden fields allowed, joins
// added).
core::RecordQueryFilter RuleFilter(const core::App& app,
                                   std::shared_ptr<const core::Collection> collection,
                                   std::shared_ptr<const core::RequestInfo> info, std::string rule);

// Whether an authenticated request passes the manage rule of an auth collection, given a query
// that selects a value above 0 for the record in question (the rule is added to it).
bool HasAuthManageAccess(const core::App& app,
                         const std::shared_ptr<const core::Collection>& collection,
                         const std::shared_ptr<const core::RequestInfo>& info,
                         dbx::SelectQuery& query);

}  // namespace kd::apis
