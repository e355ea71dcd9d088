/*
 * Checks when an app's cron scheduler runs. The first test fires the serve hook by hand and stops
 * the scheduler by resetting the bootstrap state; the second runs the blocking serve command on a
 * thread of its own and ends it through the terminate hook. Both bootstrap the app before serving
 * and keep its data in a temporary directory.
 */
#include <gtest/gtest.h>

#include <thread>

#include "apis/serve.h"
#include "core/app/app.h"
#include "core/app/events.h"
#include "core/app/system_hooks.h"
#include "core/auth/mfa.h"
#include "core/auth/otp.h"
#include "support/test_support.h"
#include "tools/cron/cron.h"

namespace kd::core {
namespace {

TEST(AppCronTest, ServeStartsTheSchedulerAndResetStopsIt) {
  test::TempDir tmp;
  BaseAppConfig config;
  config.DataDir = tmp.Join("data");
  App app = NewBaseApp(config);
  // The jobs are registered before Bootstrap, and the checks below depend on their order.
  ASSERT_EQ(app.Cron().Total(), 3);
  EXPECT_EQ(app.Cron().Jobs()[0].Id(), kDBOptimizeJobId);
  EXPECT_EQ(app.Cron().Jobs()[0].Expression(), "0 0 * * *");
  EXPECT_EQ(app.Cron().Jobs()[1].Id(), kMFACleanupJobId);
  EXPECT_EQ(app.Cron().Jobs()[1].Expression(), "0 * * * *");
  EXPECT_EQ(app.Cron().Jobs()[2].Id(), kOTPCleanupJobId);
  EXPECT_EQ(app.Cron().Jobs()[2].Expression(), "0 * * * *");

  ASSERT_TRUE(app.Bootstrap());
  EXPECT_FALSE(app.Cron().HasStarted());
  ServeEvent serve{{}, app, nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(app.OnServe().Trigger(serve));
  EXPECT_TRUE(app.Cron().HasStarted());

  // The daily upkeep runs cleanly on open databases.
  OptimizeDatabases(app);

  ASSERT_TRUE(app.ResetBootstrapState());
  EXPECT_FALSE(app.Cron().HasStarted());
}

TEST(AppCronTest, TheServeCommandRunsTheSchedulerUntilTerminated) {
  test::TempDir tmp;
  BaseAppConfig config;
  config.DataDir = tmp.Join("data");
  App app = NewBaseApp(config);
  ASSERT_TRUE(app.Bootstrap());

  // The server thread writes this result, so it is read only after the join.
  Result<> served;
  apis::ServeConfig serve_config;
  serve_config.HttpAddr = "127.0.0.1:0";
  serve_config.ShowStartBanner = false;
  std::thread server([&] { served = apis::Serve(app, serve_config); });
  // EXPECT and not ASSERT: leaving the test here would destroy a joinable std::thread, which calls
  // std::terminate. For the same reason terminated is asserted after the join.
  EXPECT_TRUE(test::WaitFor([&] { return app.Cron().HasStarted(); }));

  TerminateEvent terminate{{}, app};
  auto terminated = app.OnTerminate().Trigger(terminate, [](TerminateEvent& e) -> Result<> {
    if (auto r = e.app.ResetBootstrapState(); !r) return r;
    return e.Next();
  });
  server.join();
  ASSERT_TRUE(terminated) << terminated.error().Message();
  EXPECT_TRUE(served) << served.error().Message();  // an orderly stop
  EXPECT_FALSE(app.Cron().HasStarted());
}

}  // namespace
}  // namespace kd::core
