// The settings' system handlers: saves of the "_params" row reload the settings, the row cannot
// be deleted, and rate-limit rules follow a renamed collection.
#include "core/settings/settings_hooks.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/system_tables.h"
#include "core/settings/settings.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "support/db_fixture.h"

namespace kd::core {
namespace {

// Another row of "_params".
class Param : public BaseModel, public dbx::MappedModel {
 public:
  // Uses the same table as the settings but another id, so handlers that looked at the table name
  // alone would wrongly act on this row too.
  std::string TableName() const override { return kParamsTable; }
  std::vector<std::pair<std::string, dbx::Value>> DBColumns() const override {
    return {{"id", Id}, {"value", std::string("{}")}};
  }
  std::vector<std::string> PrimaryKey() const override { return {"id"}; }
  // Reads nothing from the row, as the test below saves and deletes this model without loading it.
  Result<> ScanRow(const dbx::RowView&) override { return {}; }
};

class SettingsHooksTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The tables come first, because the load below writes the default settings row into
    // "_params".
    ASSERT_TRUE(CreateParamsTable(*app_->NonconcurrentDB()));
    ASSERT_TRUE(CreateCollectionsTable(*app_->NonconcurrentDB()));
    // Runs before the counting handler is bound, so this first load is not counted and reloads_
    // starts at 0 in each test.
    ASSERT_TRUE(ReloadSettings(*app_));  // stores the defaults
    app_->OnSettingsReload().BindFunc([this](SettingsReloadEvent& e) {
      ++reloads_;
      return e.Next();
    });
  }

  // Reads the column straight from the database, so a test can tell the stored row from the
  // settings held in memory.
  std::string StoredValue() {
    std::string value;
    EXPECT_TRUE(app_->DB()
                    ->Select({"value"})
                    .From({kParamsTable})
                    .Where(dbx::HashExp({{"id", dbx::Value{std::string(kSettingsParamId)}}}))
                    .Row(value));
    return value;
  }

  int reloads_ = 0;
};

TEST_F(SettingsHooksTest, EverySaveOfTheRowReloadsOnce) {
  ASSERT_FALSE(app_->Settings()->IsNew());
  // Edits go into a clone, so a new name can reach app_->Settings() just through a save and the
  // reload it sets off.
  auto changed = app_->Settings()->Clone();
  changed->Meta.AppName = "Saved";
  ASSERT_TRUE(app_->Save(changed));
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(app_->Settings()->Meta.AppName, "Saved");

  changed->Meta.AppName = "Again";
  // SaveSettings and the generic Save above must each cause exactly one reload, so the count goes
  // from 1 to 2.
  ASSERT_TRUE(SaveSettings(*app_, *changed));
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(app_->Settings()->Meta.AppName, "Again");

  // Inside a transaction the reload waits for the commit, and a rollback has none.
  changed->Meta.AppName = "InTx";
  ASSERT_TRUE(app_->RunInTransaction([&](const App& tx) -> Result<> {
    if (auto r = SaveSettings(tx, *changed); !r) return r;
    // Still 2 after the save inside the transaction; it becomes 3 once the commit is done.
    EXPECT_EQ(reloads_, 2);
    return {};
  }));
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(app_->Settings()->Meta.AppName, "InTx");
  changed->Meta.AppName = "RolledBack";
  EXPECT_FALSE(app_->RunInTransaction([&](const App& tx) -> Result<> {
    if (auto r = SaveSettings(tx, *changed); !r) return r;
    // The error returned after a successful save rolls it back, so the count stays at 3 and the
    // name stays "InTx".
    return Fail("undo");
  }));
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(app_->Settings()->Meta.AppName, "InTx");
}

TEST_F(SettingsHooksTest, TheSettingsRowCannotBeDeleted) {
  const std::string stored = StoredValue();
  auto r = app_->Delete(app_->Settings()->Clone());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the app params settings cannot be deleted");
  // The refusal must also leave the row as it was, not just report an error.
  EXPECT_EQ(StoredValue(), stored);

  auto other = std::make_shared<Param>();
  other->Id = "other";
  ASSERT_TRUE(app_->SaveNoValidate(other));
  // The same table with another id: the delete goes through, so the refusal above is tied to the
  // settings row.
  EXPECT_TRUE(app_->Delete(other));
  EXPECT_EQ(reloads_, 0);  // rows other than the settings leave them alone
}

TEST_F(SettingsHooksTest, RenamingACollectionRenamesItsRateLimitRules) {
  auto settings = app_->Settings()->Clone();
  settings->RateLimits.Rules.push_back({"posts:create", "", 1, 1});
  // "postsx" begins with "posts", so the rename has to match the whole name before the colon and
  // not just a prefix.
  settings->RateLimits.Rules.push_back({"postsx:create", "", 1, 1});
  ASSERT_TRUE(SaveSettings(*app_, *settings));
  auto posts = NewBaseCollection("posts");
  ASSERT_TRUE(app_->SaveNoValidate(posts));
  // Saving the rules above has already caused a reload, so the count starts again for the rename.
  reloads_ = 0;

  posts->Name = "articles";
  ASSERT_TRUE(app_->SaveNoValidate(posts));
  std::vector<std::string> labels;
  for (const auto& rule : app_->Settings()->RateLimits.Rules) labels.push_back(rule.Label);
  // The four default rules come first and keep their place. Only the fifth label changes, and it
  // does so without moving.
  EXPECT_EQ(labels, (std::vector<std::string>{"*:auth", "*:create", "/api/batch", "/api/",
                                              "articles:create", "postsx:create"}));
  EXPECT_EQ(reloads_, 1);
  // Checks the stored row too, since a rename done just in memory would be lost at the next load.
  const std::string stored = StoredValue();
  EXPECT_NE(stored.find(R"("label":"articles:create")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(R"("label":"posts:create")"), std::string::npos) << stored;

  // An update that keeps the name leaves the settings alone.
  ASSERT_TRUE(app_->SaveNoValidate(posts));
  EXPECT_EQ(reloads_, 1);
}

}  // namespace
}  // namespace kd::core
