#include "tools/cron/cron.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/cron/job_json.h"

namespace kd::cron {
namespace {

using namespace std::chrono;
using Counter = std::shared_ptr<std::atomic<int>>;

// Jobs may still be queued on the shared pool when a test ends, so what they touch is shared.
Counter NewCounter() { return std::make_shared<std::atomic<int>>(0); }
std::function<void()> CountRuns(Counter counter) {
  return [counter] { ++*counter; };
}

// A clock that reads start on its first call and moves with real time from there.
Cron::NowFn ClockFrom(system_clock::time_point start) {
  struct State {
    std::mutex mu;
    std::optional<steady_clock::time_point> origin;
  };
  auto state = std::make_shared<State>();
  return [state, start] {
    std::lock_guard lock(state->mu);
    if (!state->origin) state->origin = steady_clock::now();
    return start + duration_cast<system_clock::duration>(steady_clock::now() - *state->origin);
  };
}

TEST(FirstTickTest, AlignsToTheNextWholeInterval) {
  const system_clock::time_point base = sys_days{2026y / March / 10} + 12h + 34min;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point now;
    nanoseconds interval;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {base + 56789ms, 60s, base + 1min},
      {base, 60s, base + 1min},  // exactly on a minute: the next one, not now
      {base + 59999ms, 60s, base + 1min},
      {base + 9999ms, 10s, base + 10s},
      {epoch + 1234ms, 50ms, epoch + 1250ms},
      {epoch - 30s, 60s, epoch},
      {epoch - 90s, 60s, epoch - 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstTick(c.now, c.interval), c.want)
        << (c.now - epoch).count() << "ns / " << c.interval.count() << "ns";
  }
}

TEST(CronTest, AddReplaceRemove) {
  Cron c;
  auto noop = [] {};
  EXPECT_EQ(c.Add("x", "* * * * *", nullptr).error().Message(),
            "failed to add new cron job: fn must be non-nil function");
  EXPECT_EQ(c.Add("x", "*/61 * * * *", noop).error().Message(),
            "failed to add new cron job: invalid segment step boundary - the step must be between "
            "1 and the 59");
  EXPECT_EQ(c.Total(), 0);

  Counter old_runs = NewCounter(), new_runs = NewCounter();
  ASSERT_TRUE(c.Add("a", "* * * * *", CountRuns(old_runs)));
  ASSERT_TRUE(c.Add("b", "@daily", noop));
  ASSERT_TRUE(c.Add("c", "0 0 13 * 5", noop));
  ASSERT_TRUE(c.Add("a", "@hourly", CountRuns(new_runs)));
  EXPECT_EQ(c.Total(), 3);

  std::vector<Job> jobs = c.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].Id(), "b");
  EXPECT_EQ(jobs[1].Id(), "c");
  EXPECT_EQ(jobs[2].Id(), "a");
  EXPECT_EQ(boost::json::serialize(ToJSON(jobs[2])), R"({"id":"a","expression":"0 * * * *"})");
  jobs[2].Run();
  EXPECT_EQ(*old_runs, 0);
  EXPECT_EQ(*new_runs, 1);

  c.Remove("c");
  c.Remove("missing");
  EXPECT_EQ(c.Total(), 2);
  c.RemoveAll();
  EXPECT_EQ(c.Total(), 0);
}

TEST(CronDeathTest, MustAddAbortsOnAnInvalidExpression) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Cron c;
  EXPECT_DEATH(c.MustAdd("bad", "* * *", [] {}),
               "failed to add new cron job: invalid cron expression");
}

TEST(CronTest, RunsDueJobsOncePerTickUntilStopped) {
  Cron c;
  constexpr auto kInterval = 50ms;
  c.SetInterval(kInterval);
  Counter every = NewCounter(), never = NewCounter();
  c.MustAdd("every", "* * * * *", CountRuns(every));
  c.MustAdd("never", "0 0 31 2 *", CountRuns(never));  // February has no 31st

  const auto started = steady_clock::now();
  c.Start();
  EXPECT_TRUE(c.HasStarted());
  ASSERT_TRUE(test::WaitFor([&] { return *every >= 3; }, 5s));
  c.Stop();
  const auto elapsed = steady_clock::now() - started;
  EXPECT_FALSE(c.HasStarted());

  // Jobs already handed to the pool may still be starting; none may come after that.
  std::this_thread::sleep_for(3 * kInterval);
  const int after_stop = *every;
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(*every, after_stop);
  // One run per tick at most: there cannot be more ticks than whole intervals in the time it ran.
  EXPECT_LE(after_stop, elapsed / kInterval + 1);
  EXPECT_EQ(*never, 0);
}

// The first tick comes at the next whole minute and the jobs see that minute in the scheduler's
// zone: only the new-year job is due then, not the one for the last minute of the old year.
TEST(CronTest, FirstTickIsTheNextWholeMinuteInTheZone) {
  struct Case {
    system_clock::time_point start;
    TimeZone tz;
  };
  const system_clock::time_point new_year = sys_days{2027y / January / 1};
  const Case cases[] = {
      {new_year - 300ms, TimeZone::UTC()},
      {new_year - 1h - 300ms, TimeZone::FixedOffset(60min)},
      {new_year + 5h - 300ms, TimeZone::FixedOffset(-5h)},
  };
  for (const Case& c : cases) {
    Cron cron(ClockFrom(c.start));
    cron.SetTimezone(c.tz);
    Counter new_year_runs = NewCounter(), old_year_runs = NewCounter();
    cron.MustAdd("new year", "0 0 1 1 *", CountRuns(new_year_runs));
    cron.MustAdd("old year", "59 23 31 12 *", CountRuns(old_year_runs));
    cron.Start();
    EXPECT_TRUE(test::WaitFor([&] { return *new_year_runs == 1; }, 3s))
        << "offset " << c.tz.Offset().count();
    cron.Stop();
    EXPECT_EQ(*old_year_runs, 0) << "offset " << c.tz.Offset().count();
  }
}

TEST(CronTest, SetIntervalRestartsARunningScheduler) {
  Cron c;
  Counter runs = NewCounter();
  c.MustAdd("every", "* * * * *", CountRuns(runs));
  c.Start();  // the first tick is up to a minute away
  EXPECT_TRUE(c.HasStarted());
  c.SetInterval(0s);  // ignored
  c.SetInterval(20ms);
  EXPECT_TRUE(c.HasStarted());
  EXPECT_TRUE(test::WaitFor([&] { return *runs >= 2; }, 5s));
  c.Stop();
}

TEST(CronTest, AJobCanStopItsScheduler) {
  auto c = std::make_shared<Cron>();
  c->SetInterval(20ms);
  std::weak_ptr<Cron> weak = c;
  Counter runs = NewCounter();
  c->MustAdd("stopper", "* * * * *", [weak, runs] {
    ++*runs;
    if (auto self = weak.lock()) self->Stop();
  });
  c->Start();
  ASSERT_TRUE(test::WaitFor([&] { return *runs >= 1 && !c->HasStarted(); }, 5s));
}

// Start, Stop and SetInterval from several threads and from inside jobs while ticks are starting
// jobs: this must neither deadlock nor leave the scheduler unable to tick.
TEST(CronTest, StartAndStopWhileTicking) {
  auto c = std::make_shared<Cron>();
  c->SetInterval(10ms);
  std::weak_ptr<Cron> weak = c;
  Counter runs = NewCounter();
  auto restart_from_jobs = std::make_shared<std::atomic<bool>>(true);
  for (int i = 0; i < 8; ++i) c->MustAdd("count" + std::to_string(i), "* * * * *", CountRuns(runs));
  c->MustAdd("restart", "* * * * *", [weak, restart_from_jobs] {
    if (!*restart_from_jobs) return;
    if (auto self = weak.lock()) {
      self->Stop();
      self->Start();
    }
  });

  auto cycle = [&c](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 200; ++i) {
      c->Start();
      if (i % 10 == 0) c->SetInterval(random() % 2 ? 10ms : 20ms);
      std::this_thread::sleep_for(milliseconds(random() % 15));
      c->Stop();
    }
  };
  std::thread first(cycle, 1u);
  std::thread second(cycle, 2u);
  first.join();
  second.join();
  EXPECT_GT(*runs, 0);

  *restart_from_jobs = false;
  c->SetInterval(10ms);
  c->Start();
  const int before = *runs;
  EXPECT_TRUE(test::WaitFor([&] { return *runs > before; }, 5s));
  c->Stop();
}

}  // namespace
}  // namespace kd::cron
