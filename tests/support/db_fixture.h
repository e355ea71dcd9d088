// A bootstrapped application on a fresh data directory, with a small model table for the tests of
// the database layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/db/base_model.h"
#include "dbx/builder.h"
#include "dbx/model_query.h"
#include "dbx/select_query.h"
#include "migrations/migrations.h"
#include "support/test_support.h"

namespace kd::test {

// A row of the "things" table.
class Thing : public core::BaseModel, public dbx::MappedModel {
 public:
  std::string name;

  std::string TableName() const override { return "things"; }
  std::vector<std::pair<std::string, dbx::Value>> DBColumns() const override {
    return {{"id", Id}, {"name", name}};
  }
  std::vector<std::string> PrimaryKey() const override { return {"id"}; }
  Result<> ScanRow(const dbx::RowView& row) override {
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const std::string& c = row.Columns()[static_cast<size_t>(i)];
      if (c == "id") (void)dbx::ConvertValue(row.Get(i), Id);
      if (c == "name") (void)dbx::ConvertValue(row.Get(i), name);
    }
    MarkAsNotNew();
    return {};
  }

  static std::shared_ptr<Thing> New(std::string id, std::string name) {
    auto t = std::make_shared<Thing>();
    t->Id = std::move(id);
    t->name = std::move(name);
    return t;
  }
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core::BaseAppConfig config;
    config.DataDir = tmp_.Join("data");
    config.QueryTimeout = query_timeout_;
    app_ = std::make_unique<core::App>(core::NewBaseApp(config));
    ASSERT_TRUE(app_->Bootstrap());
    ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
        "CREATE TABLE things (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '')"));
  }
  void TearDown() override { (void)app_->ResetBootstrapState(); }

  // The names stored in "things", by id.
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    EXPECT_TRUE(app_->DB()->Select({"name"}).From({"things"}).OrderBy({"id"}).Column(names));
    return names;
  }

  std::chrono::milliseconds query_timeout_{0};
  TempDir tmp_;
  std::unique_ptr<core::App> app_;
};

// An application with the system tables and collections, as a first start leaves it.
class MigratedAppFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto applied = migrations::RunSystemMigrations(*app_);
    ASSERT_TRUE(applied) << applied.error().Message();
    ASSERT_TRUE(app_->ReloadCachedCollections());
  }
};

}  // namespace kd::test
