/*
 * Keeps a job list and one ticker thread that checks it at every tick. Start, Stop and SetInterval
 * swap the ticker under mu_ and end the old thread after releasing it. TickLoop computes each
 * tick's nominal time and hands it to RunDue, which reads the jobs and time zone under a shared
 * lock. Changes to either therefore take effect without a restart, while a new interval needs a
 * new thread.
 */
#include "tools/cron/cron.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "tools/logger/logger.h"
#include "tools/routine/routine.h"

namespace kd::cron {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

struct Cron::TickerSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
};

system_clock::time_point FirstTick(system_clock::time_point now, nanoseconds interval) {
  if (interval <= nanoseconds::zero()) return now;
  // The result is after now and at most one interval away. With a 60 s interval, now = 90 s gives
  // next = 150 s, rest = 30 s and a tick at 120 s; now = 120 s gives 180 s.
  const system_clock::time_point next = now + interval;
  auto rest = next.time_since_epoch() % interval;
  // Before the epoch the remainder is negative; truncation still goes down in time.
  if (rest < rest.zero()) rest += interval;
  return next - rest;
}

Cron::Cron() : Cron(nullptr) {}

// An empty function, which the default constructor also passes, is replaced here, so now_ can be
// called without a check.
Cron::Cron(NowFn now)
    : now_(now ? std::move(now) : [] { return system_clock::now(); }),
      interval_(kDefaultInterval) {}

Cron::~Cron() { Stop(); }

Result<> Cron::Add(std::string id, std::string_view expression, std::function<void()> fn) {
  if (!fn) return Fail("failed to add new cron job: fn must be non-nil function");
  auto schedule = NewSchedule(expression);
  if (!schedule) return Wrap(schedule.error(), "failed to add new cron job");

  // The expression is parsed before locking and before the old job is erased, so a bad expression
  // leaves an existing job with this id in place.
  std::unique_lock lock(mu_);
  std::erase_if(jobs_, [&id](const Job& job) { return job.Id() == id; });
  jobs_.emplace_back(std::move(id), std::move(*schedule), std::move(fn));
  return {};
}

void Cron::MustAdd(std::string id, std::string_view expression, std::function<void()> fn) {
  auto added = Add(std::move(id), expression, std::move(fn));
  if (!added) {
    logger::PrintStd(added.error().Message());
    std::abort();
  }
}

void Cron::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(jobs_, [id](const Job& job) { return job.Id() == id; });
}

void Cron::RemoveAll() {
  std::unique_lock lock(mu_);
  jobs_.clear();
}

int Cron::Total() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(jobs_.size());
}

std::vector<Job> Cron::Jobs() const {
  std::shared_lock lock(mu_);
  return jobs_;
}

void Cron::SetInterval(nanoseconds interval) {
  if (interval <= nanoseconds::zero()) return;
  Ticker old;
  {
    std::unique_lock lock(mu_);
    interval_ = interval;
    // interval_ must be set first, since Restart reads it. A stopped scheduler just keeps the
    // value for its next start.
    if (ticker_.thread.joinable()) old = Restart();
  }
  Halt(std::move(old));
}

void Cron::SetTimezone(const TimeZone& tz) {
  std::unique_lock lock(mu_);
  timezone_ = tz;
}

void Cron::Start() {
  Ticker old;
  {
    std::unique_lock lock(mu_);
    old = Restart();
  }
  // Joining under mu_ could deadlock: the old thread may be waiting for the shared lock in RunDue.
  Halt(std::move(old));
}

void Cron::Stop() {
  Ticker old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(ticker_, Ticker{});
  }
  Halt(std::move(old));
}

bool Cron::HasStarted() const {
  std::shared_lock lock(mu_);
  return ticker_.thread.joinable();
}

Cron::Ticker Cron::Restart() {
  // Swapping in the same critical section keeps concurrent starts from both installing a ticker.
  Ticker old = std::exchange(ticker_, Ticker{});
  auto signal = std::make_shared<TickerSignal>();
  const system_clock::time_point now = now_();
  const system_clock::time_point first = FirstTick(now, interval_);
  // Carries the wall-clock distance over to the steady clock, so later changes to the system time
  // do not shift the waits. If first is 30 s after now, the first wait ends 30 s from here.
  const steady_clock::time_point steady_first = steady_clock::now() + (first - now);
  try {
    ticker_.thread = std::thread([this, signal, first, steady_first, interval = interval_] {
      TickLoop(signal, first, steady_first, interval);
    });
    ticker_.signal = std::move(signal);
  } catch (const std::system_error& e) {
    // ticker_ stays empty after this failure, so HasStarted reports false and a later Halt has
    // nothing to join.
    logger::PrintStd(std::string("failed to start the cron ticker: ") + e.what());
  }
  return old;
}

void Cron::Halt(Ticker ticker) {
  if (!ticker.thread.joinable()) return;
  {
    // Setting the flag under the loop's mutex keeps the notification from falling between its
    // check of stop and its wait.
    std::lock_guard lock(ticker.signal->mu);
    ticker.signal->stop = true;
  }
  ticker.signal->cv.notify_all();
  // A thread cannot join itself; the loop sees the flag and ends on its own.
  if (ticker.thread.get_id() == std::this_thread::get_id()) {
    ticker.thread.detach();
  } else {
    ticker.thread.join();
  }
}

void Cron::TickLoop(std::shared_ptr<TickerSignal> signal, system_clock::time_point first,
                    steady_clock::time_point steady_first, nanoseconds interval) {
  // Tick k is due at first + k * interval; the jobs see that time, not the moment of waking up.
  int64_t k = 0;
  std::unique_lock lock(signal->mu);
  while (true) {
    // The wait returns the value of stop, so a stop request wins even when the tick is already
    // overdue.
    if (signal->cv.wait_until(lock, steady_first + k * interval, [&] { return signal->stop; })) {
      return;
    }
    // Released while jobs are started, so Halt can set the flag without waiting for RunDue.
    lock.unlock();
    RunDue(first + k * interval);
    lock.lock();
    // After a stall run the latest missed tick once and drop the older ones.
    const int64_t latest = (steady_clock::now() - steady_first) / interval;
    // If tick 3 finishes 7.5 intervals after first, latest is 7 and ticks 4 to 6 are skipped.
    // Without a stall k + 1 wins, so no tick runs twice.
    k = std::max(k + 1, latest);
  }
}

void Cron::RunDue(system_clock::time_point tick) {
  std::shared_lock lock(mu_);
  const Moment moment = NewMoment(tick, timezone_);
  for (const Job& job : jobs_) {
    // The task holds its own copy of the job, so removing or replacing the job meanwhile cannot
    // invalidate it.
    if (job.schedule().IsDue(moment)) routine::FireAndForget([job] { job.Run(); });
  }
}

}  // namespace kd::cron
