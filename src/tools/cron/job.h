// A registered cron job: an id, its parsed schedule and the function it runs.
//
// Copies share the function, so the job list can be copied out of the scheduler without copying
// whatever state the function carries.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/cron/schedule.h"

namespace kd::cron {

class Job {
 public:
  Job(std::string id, Schedule schedule, std::function<void()> fn);

  const std::string& Id() const { return id_; }
  // The expression with macros replaced.
  const std::string& Expression() const { return schedule_.Expression; }
  const Schedule& schedule() const { return schedule_; }

  // Runs the function on the calling thread.
  void Run() const;

 private:
  std::string id_;
  Schedule schedule_;
  std::shared_ptr<const std::function<void()>> fn_;
};

}  // namespace kd::cron
