// The batch API: POST /api/batch runs a list of record create, update, upsert and delete requests
// in one transaction. Each one goes through the record handlers as if it came alone (hooks, rules,
// rate limits, validation), nested: sub-request i+1 runs from the finalizer of sub-request i, so
// all of them sit inside one another and one failure rolls every one back.
//
// A batch that times out or whose client goes away fails, but only once the sub-request that is
// running has returned: the transaction never ends under a statement in flight, and a statement
// after its end is refused, so nothing of a failed batch is committed.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/record_crud.h"
#include "core/app/events.h"

namespace kd::http {
struct FileHeader;
}

namespace kd::core {

// One sub-request of a batch, as the client sent it (files of a multipart batch beside the body).
struct InternalRequest {
  boost::json::object Body;
  std::map<std::string, std::string> Headers;
  std::string Method;
  std::string URL;
  std::map<std::string, std::vector<std::shared_ptr<const http::FileHeader>>> Files;
};

}  // namespace kd::core

namespace kd::apis {

Result<> BatchTransaction(core::RequestEvent& e);

// What an internal request answered.
struct InternalResponse {
  int Status = 0;
  boost::json::value Body;  // the JSON answer; null when empty
};

// Runs one record request (a create, update, upsert or delete of a ".../records" path) through
// the record handlers as if it came alone on base's connection: with base's auth, client
// address, headers (plus those of the request that it may set) and request store, info_context as
// the request info context and ctx as its context; finalizer gets the saved record once the
// handler answered. A method and path that name no record action fail with "unknown batch request
// action".
Result<InternalResponse> RunInternalRequest(core::RequestEvent& base, const core::App& tx_app,
                                            const core::InternalRequest& in,
                                            std::string_view info_context, ContextPtr ctx,
                                            RecordFinalizer finalizer);

}  // namespace kd::apis
