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
#include <map>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace kd::apis
