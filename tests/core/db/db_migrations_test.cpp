/*
 * Runs schema migrations against the fixture's SQLite databases and checks what they leave behind:
 * tables, collection settings, indexes and the table that records applied files. Tests of the
 * stock migrations go through the process-wide lists, while tests of single migrations or of the
 * runner build a private MigrationsList and give it to a MigrationsRunner with its own record
 * table. The process-wide lists keep their entries from one test to the next, so what a bootstrap
 * has already applied depends on which tests ran before. The first test expects nothing applied
 * yet and therefore has to come first in its process.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/collections/collection.h"
#include "core/db/migrations_runner.h"
#include "core/fields/field.h"
#include "core/fields/field_autodate.h"
#include "core/fields/field_password.h"
#include "core/fields/field_text.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "migrations/migrations.h"
#include "support/db_fixture.h"

namespace kd::test {
namespace {

using core::App;
using core::Migration;
using core::MigrationsList;
using core::MigrationsRunner;

// Kept in ascending byte order, because it is compared both with the order of application and with
// the recorded names sorted by file. "aux_init" precedes "init" under the same number since 'a'
// sorts before 'i'. A new system migration needs its name here, at its sorted place.
const std::vector<std::string> kSystemMigrationNames = {
    "1640988000_aux_init",       "1640988000_init",           "1717233556_v0.23_migrate",
    "1717233557_v0.23_migrate2", "1717233558_v0.23_migrate3", "1717233559_v0.23_migrate4",
    "1767225600_users_avatar"};

class MigrationsTest : public AppFixture {
 protected:
  // The lists made up by a test record themselves here, apart from the system migrations that
  // a bootstrap applies once some earlier test of the process has registered them.
  static constexpr char kTestTable[] = "_test_migrations";

  // Names come back sorted, not in order of application. A failed query marks the test as failed
  // but still returns an empty list.
  std::vector<std::string> RecordedFiles(const std::string& table = "_migrations") {
    std::vector<std::string> files;
    EXPECT_TRUE(app_->DB()->Select({"file"}).From({table}).OrderBy({"file"}).Column(files));
    return files;
  }

  // Takes an id as well as a name. A failed lookup is reported here and yields null without ending
  // the test, so callers that go on to use the result assert it first.
  std::shared_ptr<core::Collection> Find(std::string_view name) {
    auto c = app_->FindCollectionByNameOrId(name);
    EXPECT_TRUE(c) << name;
    return c ? *c : nullptr;
  }
};

TEST_F(MigrationsTest, FreshDatabaseGetsSystemTablesAndCollectionsOnce) {
  auto applied = migrations::RunSystemMigrations(*app_);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, kSystemMigrationNames);
  EXPECT_EQ(RecordedFiles(), kSystemMigrationNames);

  for (const char* table : {"_params", "_collections", "_mfas", "_otps", "_externalAuths",
                            "_authOrigins", "_superusers", "users"}) {
    EXPECT_TRUE(app_->HasTable(table)) << table;
  }
  EXPECT_TRUE(app_->AuxHasTable("_logs"));
  // The logs table lives in the auxiliary database, so it has to be queried there. The 'idx%'
  // filter leaves out indexes SQLite creates itself, whose names start with "sqlite_", and the
  // sort makes the first row predictable.
  auto log_indexes = app_->AuxDB()->QueryStrings(
      "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='_logs' AND name LIKE 'idx%' "
      "ORDER BY name");
  ASSERT_TRUE(log_indexes);
  ASSERT_EQ(log_indexes->size(), 3u);
  EXPECT_EQ((*log_indexes)[0][0], "idx_logs_created_hour");

  auto superusers = Find("_superusers");
  ASSERT_TRUE(superusers);
  EXPECT_TRUE(superusers->IsAuth());
  EXPECT_TRUE(superusers->System);
  EXPECT_EQ(superusers->Auth.AuthToken.Duration, 86400);
  // An absent rule is not the same as an empty one: this one has no value, while the create rule
  // of users below holds an empty string.
  EXPECT_FALSE(superusers->ListRule.has_value());
  ASSERT_TRUE(superusers->Fields.GetByName("email"));
  EXPECT_TRUE(superusers->Fields.GetByName("email")->GetSystem());

  // Looked up by id; the name check that follows ties this fixed id to the users collection.
  auto users = Find("_kd_users_auth_");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->Name, "users");
  EXPECT_FALSE(users->System);
  EXPECT_EQ(users->CreateRule, std::optional<std::string>(""));
  EXPECT_EQ(users->UpdateRule, std::optional<std::string>("id = @request.auth.id"));
  // The cast gives null both for a missing field and for one of another type, so the assertion
  // covers both.
  auto name = std::dynamic_pointer_cast<core::TextField>(users->Fields.GetByName("name"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->GetMax(), 255);
  EXPECT_FALSE(name->GetSystem());
  auto updated = std::dynamic_pointer_cast<core::AutodateField>(users->Fields.GetByName("updated"));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->OnCreate && updated->OnUpdate);

  auto otps = Find("_otps");
  ASSERT_TRUE(otps);
  EXPECT_TRUE(otps->System);
  EXPECT_EQ(otps->Fields.FieldNames(),
            (std::vector<std::string>{"id", "collectionRef", "recordRef", "password", "sentTo",
                                      "created", "updated"}));
  auto password =
      std::dynamic_pointer_cast<core::PasswordField>(otps->Fields.GetByName("password"));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->Cost, 8);
  EXPECT_TRUE(password->GetHidden() && password->Required);
  EXPECT_EQ(otps->ListRule,
            std::optional<std::string>("@request.auth.id != '' && recordRef = @request.auth.id "
                                       "&& collectionRef = @request.auth.collectionId"));
  EXPECT_FALSE(otps->DeleteRule.has_value());
  EXPECT_FALSE(otps->GetIndex("idx_otps_collectionRef_recordRef").empty());

  auto external = Find("_externalAuths");
  ASSERT_TRUE(external);
  EXPECT_EQ(external->DeleteRule, external->ListRule);
  // Read from the database itself, not from the collection's settings, which shows that the index
  // was really created and is unique.
  auto external_indexes = app_->TableIndexes("_externalAuths");
  ASSERT_TRUE(external_indexes);
  ASSERT_TRUE(external_indexes->contains("idx_externalAuths_collection_provider"));
  EXPECT_NE(external_indexes->at("idx_externalAuths_collection_provider").find("UNIQUE"),
            std::string::npos);

  // A second run finds every file recorded and so applies nothing.
  auto again = migrations::RunSystemMigrations(*app_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
}

TEST_F(MigrationsTest, DeletedAuxiliaryDatabaseGetsItsLogsTableBack) {
  ASSERT_TRUE(migrations::RunSystemMigrations(*app_));
  ASSERT_TRUE(app_->ResetBootstrapState());
  std::filesystem::remove(tmp_.Join("data") + "/auxiliary.db");
  // The -wal and -shm files are SQLite's companions of the main file and go with it, so nothing of
  // the old database remains. Removing a file that does not exist is no error.
  std::filesystem::remove(tmp_.Join("data") + "/auxiliary.db-wal");
  std::filesystem::remove(tmp_.Join("data") + "/auxiliary.db-shm");
  // Bootstrap runs the registered system migrations: only the auxiliary one comes back.
  ASSERT_TRUE(app_->Bootstrap());
  EXPECT_TRUE(app_->AuxHasTable("_logs"));
  auto applied = migrations::RunSystemMigrations(*app_);
  ASSERT_TRUE(applied) << applied.error().Message();
  // Empty because the bootstrap has already restored the auxiliary migration, and the others are
  // still recorded.
  EXPECT_TRUE(applied->empty());
}

TEST_F(MigrationsTest, FailingMigrationRollsBackTheWholeRun) {
  MigrationsList list;
  list.Register([](const App& tx) { return tx.DB()->Exec("CREATE TABLE a (x INTEGER)"); }, nullptr,
                "1_first");
  list.Register([](const App&) -> Result<> { return Fail("boom"); }, nullptr, "2_second");

  MigrationsRunner runner(*app_, list, kTestTable);
  auto r = runner.Up();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to apply migration 2_second: boom");
  EXPECT_FALSE(app_->HasTable("a"));
  // The record of 1_first is rolled back along with its table, although that migration succeeded.
  // The helper also expects its query to work, so the record table itself has to outlast the
  // rollback.
  EXPECT_TRUE(RecordedFiles(kTestTable).empty());
}

TEST_F(MigrationsTest, ListSortsByBytesAndRunsAppMigrationsAfterSystemOnes) {
  // Registered out of order on purpose. By bytes 'B' (0x42) precedes 'a' (0x61), and "a" precedes
  // the longer "a_init". The functions may be null because this list is only read, never run.
  MigrationsList list;
  list.Register(nullptr, nullptr, "b");
  list.Register(nullptr, nullptr, "B");
  list.Register(nullptr, nullptr, "a_init");
  list.Register(nullptr, nullptr, "a");
  list.Register(nullptr, nullptr);  // named after this file
  std::vector<std::string> names;
  for (const Migration& m : list.Items()) names.push_back(m.File);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a_init", "b", "db_migrations_test"}));

  // The process-wide list outlives the test: the migration keeps no reference to it.
  core::AppMigrations().Register(
      [](const App& tx) -> Result<> {
        // Makes the order visible: were the app migration to run before the system ones, the whole
        // run would fail here.
        if (!tx.HasTable("users")) return Fail("users missing");
        return tx.DB()->Exec("CREATE TABLE app_table (x)");
      },
      nullptr, "1800000000_app");
  auto applied = migrations::RunAllMigrations(*app_);
  ASSERT_TRUE(applied) << applied.error().Message();
  ASSERT_FALSE(applied->empty());
  // The run returns all eight names, or only this one if the bootstrap has applied the system
  // migrations already. Hence only the last name is checked here and the full set is read from the
  // records.
  EXPECT_EQ(applied->back(), "1800000000_app");
  auto all = kSystemMigrationNames;
  all.push_back("1800000000_app");
  EXPECT_EQ(RecordedFiles(), all);
  EXPECT_TRUE(app_->HasTable("app_table"));
  EXPECT_TRUE(migrations::RunAppMigrations(*app_)->empty());
}

TEST_F(MigrationsTest, SystemCollectionsGetDerivedIdsAndTheirRowsFollow) {
  ASSERT_TRUE(migrations::RunSystemMigrations(*app_));
  const std::string derived = Find("_mfas")->Id;
  // A newly built collection of the same name has the same id, so the id is computed and not
  // random.
  EXPECT_EQ(derived, core::NewBaseCollection("_mfas")->Id);

  // The layout of older databases: a chosen id, referred to by the stored rows.
  ASSERT_TRUE(app_->DB()->Exec("UPDATE _collections SET id = 'oldmfasid' WHERE name = '_mfas'"));
  ASSERT_TRUE(
      app_->DB()->Exec("INSERT INTO _mfas (id, collectionRef, recordRef, method) "
                       "VALUES ('m1', 'oldmfasid', 'r1', 'password')"));
  // The raw SQL above changed the id behind the cache's back, so the cache must be reloaded before
  // the migration looks collections up.
  ASSERT_TRUE(app_->ReloadCachedCollections());

  MigrationsList list;
  for (const Migration& m : core::SystemMigrations().Items()) {
    if (m.File == "1717233558_v0.23_migrate3") list.Add(m);
  }
  ASSERT_EQ(list.Size(), 1u);
  // This migration is already recorded in the default table. A separate record table makes the
  // runner see it as pending and run it again.
  MigrationsRunner runner(*app_, list, "_other_migrations");
  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().Message();

  EXPECT_EQ(Find("_mfas")->Id, derived);
  std::string ref;
  ASSERT_TRUE(app_->DB()->Select({"collectionRef"}).From({"_mfas"}).Row(ref));
  EXPECT_EQ(ref, derived);
}

TEST_F(MigrationsTest, UsersOfOlderDatabasesGetTheirAvatar) {
  ASSERT_TRUE(migrations::RunSystemMigrations(*app_));
  ASSERT_TRUE(Find("users")->Fields.GetByName("avatar"));
  auto users = Find("users");
  users->Fields.RemoveByName("avatar");
  ASSERT_TRUE(app_->Save(users));
  // Confirms that the field is really gone; otherwise the last checks would pass even if the
  // migration did nothing.
  ASSERT_FALSE(Find("users")->Fields.GetByName("avatar"));

  MigrationsList list;
  for (const Migration& m : core::SystemMigrations().Items()) {
    if (m.File == "1767225600_users_avatar") list.Add(m);
  }
  ASSERT_EQ(list.Size(), 1u);
  MigrationsRunner runner(*app_, list, "_other_migrations");
  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().Message();
  auto avatar = Find("users")->Fields.GetByName("avatar");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->Type(), "file");
}

TEST_F(MigrationsTest, DownRevertsNewestFirst) {
  MigrationsList list;
  for (const char* name : {"1_a", "2_b", "3_c"}) {
    // The leading "t" is needed because an unquoted SQL name cannot start with a digit.
    std::string table = std::string("t") + name;
    list.Register(
        [table](const App& tx) { return tx.DB()->Exec("CREATE TABLE " + table + " (x)"); },
        [table](const App& tx) { return tx.DB()->Exec("DROP TABLE " + table); }, name);
  }
  MigrationsRunner runner(*app_, list, kTestTable);
  ASSERT_TRUE(runner.Up());
  // Of 1_a, 2_b and 3_c the last two are undone, 3_c first. The table and the record of 1_a stay.
  auto reverted = runner.Down(2);
  ASSERT_TRUE(reverted) << reverted.error().Message();
  EXPECT_EQ(*reverted, (std::vector<std::string>{"3_c", "2_b"}));
  EXPECT_TRUE(app_->HasTable("t1_a"));
  EXPECT_FALSE(app_->HasTable("t2_b"));
  EXPECT_EQ(RecordedFiles(kTestTable), std::vector<std::string>{"1_a"});
}

}  // namespace
}  // namespace kd::test
