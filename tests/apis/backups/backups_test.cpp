// Backups in process, on the seeded data of auth_fixture.h: one operation at a time, the
// backup being made cannot be deleted, and a restore that cannot start leaves the data directory
// as it was.
#include "core/app/backups.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "apis/router.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record_queries.h"
#include "core/records/record.h"
#include "support/auth_fixture.h"
#include "support/seeded_data.h"
#include "tools/archive/zip.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace fs = std::filesystem;
using router::test::RecordingWriter;

// Checks that backup and restore exclude each other and that a refused restore changes nothing.
// The first test holds one backup open inside its hook on a second thread and tries the other
// operations meanwhile, both through the core functions and through the API. The second hands
// RestoreBackup a missing file and an unusable archive, then compares the data directory with its
// earlier listing. The running backup is marked in the application's store under kActiveBackupKey,
// and both tests end by checking that the mark is gone.
class BackupsTest : public test::SeededAppTest<test::AuthData> {
 protected:
  void Build() {
    router_ = NewRouter(*app_);
    handler_ = *router_->BuildMux();
  }

  RecordingWriter Call(const std::string& method, const std::string& target,
                       const std::string& body = "{}") {
    auto r = router::test::NewRequest(
        method, target, body,
        {{"Content-Type", "application/json"}, {"Authorization", data_->Tokens().at("root")}});
    // The request is put together by hand instead of through Serve, so the client address can be
    // set before the handler sees it.
    r->remote_addr = "127.0.0.1:50000";
    RecordingWriter w;
    handler_(w, *r);
    return w;
  }

  // Lists top-level names only, so changes inside a subdirectory do not show. The set makes the
  // order of iteration irrelevant.
  std::set<std::string> DataDirEntries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_->DataDir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(BackupsTest, OneOperationAtATimeAndTheBackupBeingMadeStays) {
  // The hook fulfils the first promise to say that the backup is under way, then waits for the
  // second until the test lets it go on.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  app_->OnBackupCreate().BindFunc([&](core::BackupEvent& e) {
    // Only this name blocks. A promise can be fulfilled once, so a second backup passing here
    // would throw.
    if (e.name == "slow.zip") {
      entered.set_value();
      released.wait();
    }
    return e.Next();
  });
  Build();
  // The async policy is needed: a deferred task would start only at slow.get(), and the wait for
  // the hook would never end.
  auto slow = std::async(std::launch::async, [&] {
    return core::CreateBackup(*app_, Context::Background(), "slow.zip");
  });
  entered.get_future().wait();

  auto busy = core::CreateBackup(*app_, Context::Background(), "other.zip");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "try again later - another backup/restore operation has already been started");
  EXPECT_FALSE(core::RestoreBackup(*app_, Context::Background(), "other.zip"));
  auto api = Call("POST", "/api/backups");
  EXPECT_EQ(api.status, 400) << api.body;
  // Error messages of the API always end as sentences.
  EXPECT_EQ(boost::json::parse(api.body).at("message"),
            "Try again later - another backup/restore process has already been started.");
  // No x.zip was ever made, yet the answer is the busy one, so that check comes before the look
  // for the file.
  EXPECT_EQ(boost::json::parse(Call("POST", "/api/backups/x.zip/restore").body).at("message"),
            "Try again later - another backup/restore process has already been started.");
  auto in_use = Call("DELETE", "/api/backups/slow.zip");
  EXPECT_EQ(in_use.status, 400);
  EXPECT_EQ(boost::json::parse(in_use.body).at("message"),
            "The backup is currently being used and cannot be deleted.");

  release.set_value();
  // Waits for the thread to finish, so the mark and the file are looked at only after the backup
  // is complete.
  ASSERT_TRUE(slow.get());
  EXPECT_FALSE(app_->Store().Has(core::kActiveBackupKey));
  EXPECT_TRUE(fs::exists(app_->DataDir() + "/backups/slow.zip"));
}

TEST_F(BackupsTest, ARestoreThatCannotStartLeavesTheDataDirectoryAlone) {
  const auto before = DataDirEntries();
  auto missing = core::RestoreBackup(*app_, Context::Background(), "nope.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing or invalid backup file \"nope.zip\" to restore");

  // An archive without data.db.
  test::TempDir parts;
  // The archive is assembled in a directory of its own, so its parts do not appear in the listing
  // of the data directory.
  fs::create_directories(parts.Join("src/storage"));
  std::ofstream(parts.Join("src/storage/a.txt")) << "a";
  ASSERT_TRUE(archive::Create(parts.Join("src"), app_->DataDir() + "/backups/nodb.zip", {}));
  auto nodb = core::RestoreBackup(*app_, Context::Background(), "nodb.zip");
  ASSERT_FALSE(nodb);
  EXPECT_NE(nodb.error().Message().find("data.db file is missing or invalid"), std::string::npos);

  auto entries = DataDirEntries();
  // The temporary directory may or may not be present, so it is dropped from both sides. The
  // backups directory is expected even if the first listing lacked it, since this test puts an
  // archive there.
  entries.erase(".kd_temp_to_delete");
  auto expected = before;
  expected.insert("backups");
  expected.erase(".kd_temp_to_delete");
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(app_->FindRecordById("members", test::AuthId("ann")));
  EXPECT_FALSE(app_->Store().Has(core::kActiveBackupKey));
}

}  // namespace
}  // namespace kd::apis
