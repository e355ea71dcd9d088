/*
 * Holds the job's function behind a shared pointer; Run calls it and does nothing when it is
 * empty.
 */
#include "tools/cron/job.h"

#include <utility>

namespace kd::cron {

Job::Job(std::string id, Schedule schedule, std::function<void()> fn)
    : id_(std::move(id)),
      schedule_(std::move(schedule)),
      fn_(std::make_shared<const std::function<void()>>(std::move(fn))) {}

void Job::Run() const {
  if (*fn_) (*fn_)();
}

}  // namespace kd::cron
