#include "tools/routine/routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/test_support.h"

namespace kd::routine {
namespace {

TEST(FireAndForgetTest, WaitGroupCountsEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) FireAndForget([&done] { done.fetch_add(1); }, &wg);
  wg.Wait();
  EXPECT_EQ(done.load(), 50);
}

TEST(FireAndForgetTest, ExceptionIsReportedAndProcessGoesOn) {
  testing::internal::CaptureStderr();
  WaitGroup wg;
  FireAndForget([] { throw std::runtime_error("boom"); }, &wg);
  FireAndForget([] { throw 42; }, &wg);
  wg.Wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RECOVERED FROM PANIC (safe to ignore): boom"), std::string::npos) << err;
  EXPECT_NE(err.find("RECOVERED FROM PANIC (safe to ignore): unknown exception"), std::string::npos)
      << err;

  // The workers that caught the failures still serve later tasks.
  std::atomic<bool> ran{false};
  FireAndForget([&ran] { ran = true; }, &wg);
  wg.Wait();
  EXPECT_TRUE(ran.load());
}

// Blocked tasks must not hold back the ones submitted after them, even when idle workers are
// left over from earlier work (each of them can take only one of the new tasks).
TEST(FireAndForgetTest, BlockedTasksDoNotQueueOthers) {
  WaitGroup warmup;
  for (int i = 0; i < 4; ++i) FireAndForget([] {}, &warmup);
  warmup.Wait();

  constexpr int kTasks = 20;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};
  WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) {
    FireAndForget(
        [&] {
          started.fetch_add(1);
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return released; });
        },
        &wg);
  }
  test::WaitFor([&] { return started.load() == kTasks; });
  int started_before_release = started.load();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  wg.Wait();
  EXPECT_EQ(started_before_release, kTasks);
}

}  // namespace
}  // namespace kd::routine
