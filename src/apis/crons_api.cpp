// The cron routes of the administration API: the registered jobs, and a job run at once.
#include <algorithm>
#include <boost/json/array.hpp>

#include "apis/admin.h"
#include "tools/cron/cron.h"
#include "tools/routine/routine.h"

namespace kd::apis {

namespace json = boost::json;

namespace {

constexpr std::string_view kSystemJobPrefix = "__kd";

}  // namespace

Result<> CronsList(core::RequestEvent& e) {
  auto jobs = e.app.Cron().Jobs();
  // The application's own jobs last, in their order; the others by id.
  auto system = std::stable_partition(jobs.begin(), jobs.end(), [](const cron::Job& job) {
    return !job.Id().starts_with(kSystemJobPrefix);
  });
  std::stable_sort(jobs.begin(), system,
                   [](const cron::Job& a, const cron::Job& b) { return a.Id() < b.Id(); });
  json::array items;
  items.reserve(jobs.size());
  for (const auto& job : jobs) {
    items.push_back(json::object{{"id", job.Id()}, {"expression", job.Expression()}});
  }
  return e.JSON(200, items);
}

Result<> CronRun(core::RequestEvent& e) {
  const std::string_view id = e.Request->PathValue("id");
  for (const auto& job : e.app.Cron().Jobs()) {
    if (job.Id() != id) continue;
    routine::FireAndForget([job] { job.Run(); });
    return e.NoContent(204);
  }
  return Fail(e.NotFoundError("Missing or invalid cron job"));
}

}  // namespace kd::apis
