// JSON form of a cron job. Kept apart from job.h so that only the code that encodes jobs pays
// for Boost.JSON.
#pragma once

#include <boost/json/object.hpp>

#include "tools/cron/job.h"

namespace kd::cron {

// {"id": ..., "expression": ...}, in that order.
boost::json::object ToJSON(const Job& job);

}  // namespace kd::cron
