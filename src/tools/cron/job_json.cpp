/*
 * Encodes a job's id and macro-expanded expression, leaving out its function.
 */
#include "tools/cron/job_json.h"

namespace kd::cron {

boost::json::object ToJSON(const Job& job) {
  boost::json::object out;
  out.emplace("id", job.Id());
  out.emplace("expression", job.Expression());
  return out;
}

}  // namespace kd::cron
