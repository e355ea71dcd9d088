// The base of the fixtures that seed a data directory for a server: the directory as a first
// start of the server leaves it, open for seeding until Close.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app/app.h"
#include "migrations/migrations.h"
#include "support/test_support.h"

namespace kd::test {

class SeededData {
 protected:
  // Creates the data directory (which must not exist yet) with the system collections.
  explicit SeededData(const std::string& data_dir) {
    core::BaseAppConfig config;
    config.DataDir = data_dir;
    app_ = std::make_unique<core::App>(core::NewBaseApp(config));
    Check(app_->Bootstrap(), "bootstrap");
    Check(migrations::RunSystemMigrations(*app_), "migrations");
    Check(app_->ReloadCachedCollections(), "collections");
  }

  void Close() { Check(app_->ResetBootstrapState(), "close"); }

  template <class R>
  static void Check(const R& result, const std::string& step) {
    ASSERT_TRUE(result) << step << ": " << result.error().Message();
  }

  std::unique_ptr<core::App> app_;
};

// The base of in-process tests: an application bootstrapped on a data directory that Data seeds
// afresh for each test.
template <class Data>
class SeededAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<Data>(tmp_.Join("data"));
    core::BaseAppConfig config;
    config.DataDir = tmp_.Join("data");
    app_ = std::make_unique<core::App>(core::NewBaseApp(config));
    ASSERT_TRUE(app_->Bootstrap());
  }
  void TearDown() override { (void)app_->ResetBootstrapState(); }

  TempDir tmp_;
  std::unique_ptr<Data> data_;
  std::unique_ptr<core::App> app_;
};

}  // namespace kd::test
