#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/app/system_hooks.h"
#include "support/test_support.h"
#include "tools/cron/cron.h"

namespace kd::core {
namespace {

TEST(AppCronTest, ServeStartsTheSchedulerAndResetStopsIt) {
  test::TempDir tmp;
  BaseAppConfig config;
  config.DataDir = tmp.Join("data");
  App app = NewBaseApp(config);
  ASSERT_EQ(app.Cron().Total(), 1);
  EXPECT_EQ(app.Cron().Jobs()[0].Id(), kDBOptimizeJobId);
  EXPECT_EQ(app.Cron().Jobs()[0].Expression(), "0 0 * * *");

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

}  // namespace
}  // namespace kd::core
