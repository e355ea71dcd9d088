// The scheduler: runs registered jobs at the minutes their cron expressions select.
//
// Once started, one ticker thread wakes at every interval, aligned to whole multiples of the
// interval since the Unix epoch (60 s: the start of every minute), turns the tick's time into a
// moment in the scheduler's time zone and starts every due job on its own task of the shared pool.
// The scheduler never waits for jobs and does not stop a job from overlapping its previous run.
//
// Thread safety: every method may be called from any thread at any time, including from inside a
// job. Stop, Start and SetInterval wait for the old ticker thread to end, but never while holding
// the scheduler's lock, so they cannot deadlock with a tick that is starting jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/cron/job.h"
#include "tools/cron/schedule.h"
#include "tools/errors/error.h"

namespace kd::cron {

// The first tick of a scheduler started at now: now plus one interval, truncated down to a whole
// multiple of the interval since the Unix epoch. Returns now when interval is not positive.
std::chrono::system_clock::time_point FirstTick(std::chrono::system_clock::time_point now,
                                                std::chrono::nanoseconds interval);

class Cron {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(60);

  // A stopped scheduler without jobs, ticking every 60 seconds in UTC once started.
  Cron();
  // The same with another clock for the tick times (tests; null: the system clock). It must move
  // at the pace of real time, since the waits between ticks use the steady clock.
  explicit Cron(NowFn now);
  // Stops the ticker; jobs already started keep running.
  ~Cron();

  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Registers fn under id, replacing every job with the same id (the new one goes to the end).
  Result<> Add(std::string id, std::string_view expression, std::function<void()> fn);
  // Add for jobs the program itself defines: a failure is a programming error and ends the
  // process.
  void MustAdd(std::string id, std::string_view expression, std::function<void()> fn);
  // Removes every job with that id.
  void Remove(std::string_view id);
  void RemoveAll();
  int Total() const;
  // A copy of the jobs in the order they were added.
  std::vector<Job> Jobs() const;

  // Changes the tick interval and restarts a running scheduler with it. A non-positive interval
  // is ignored.
  void SetInterval(std::chrono::nanoseconds interval);
  // Applies from the next tick on.
  void SetTimezone(const TimeZone& tz);

  // (Re)starts the ticker: the first tick comes at FirstTick(now, interval).
  void Start();
  void Stop();
  // True from Start until Stop, including while waiting for the first tick.
  bool HasStarted() const;

 private:
  // What the scheduler and one ticker thread share: the flag that ends that thread. Each start
  // makes a new one, so an old thread being stopped never sees a later start.
  struct TickerSignal;

  struct Ticker {
    std::shared_ptr<TickerSignal> signal;
    std::thread thread;
  };

  // Installs a new ticker with the current interval; returns the old one for Halt. Requires mu_.
  Ticker Restart();
  // Ends a ticker taken out of the scheduler. Must be called without holding mu_.
  static void Halt(Ticker ticker);
  // The ticker thread: ticks at first (steady_first on the steady clock) and every interval
  // after it until the signal says stop.
  void TickLoop(std::shared_ptr<TickerSignal> signal, std::chrono::system_clock::time_point first,
                std::chrono::steady_clock::time_point steady_first,
                std::chrono::nanoseconds interval);
  void RunDue(std::chrono::system_clock::time_point tick);

  const NowFn now_;

  // mu_ guards jobs_, interval_, timezone_ and ticker_. Ticks take it shared.
  mutable std::shared_mutex mu_;
  std::vector<Job> jobs_;              // guarded by mu_
  std::chrono::nanoseconds interval_;  // guarded by mu_
  TimeZone timezone_;                  // guarded by mu_
  Ticker ticker_;                      // guarded by mu_; no thread when stopped
};

}  // namespace kd::cron
