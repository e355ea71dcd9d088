// The file hooks in process: the application's router on the seeded data of crud_fixture.h,
// with a collection of files made by the test.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include "apis/router.h"
#include "core/collections/collection.h"
#include "core/fields/field_file.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "support/crud_fixture.h"
#include "tools/filesystem/file.h"
#include "tools/filesystem/filesystem.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

// SetUp saves a "docs" collection and one record holding the file "hello"; path_ is the URL that
// downloads it. Call builds the router on first use, so a test can bind its hooks before any route
// exists, and tests that send no request never build one.
class FilesHooksTest : public test::SeededAppTest<test::CrudData> {
 protected:
  void SetUp() override {
    SeededAppTest::SetUp();
    auto docs = core::NewBaseCollection("docs");
    docs->ViewRule = "";
    ASSERT_TRUE(docs->Fields.AddMarshaledJSON(R"([{"name":"file","type":"file"}])"));
    ASSERT_TRUE(app_->Save(docs));
    // The collection has to be saved first, since the record is made from the application's cached
    // copy of it.
    auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId("docs"));
    auto file = filesystem::NewFileFromBytes("hello", "hello.txt");
    ASSERT_TRUE(file);
    record->Set("file", core::UploadEntry(*file));
    ASSERT_TRUE(app_->Save(record));
    // The file name is read back from the record after the save instead of assuming the uploaded
    // "hello.txt" was kept.
    path_ = "/api/files/docs/" + record->Id + "/" + record->GetString("file");
  }

  router::test::RecordingWriter Call(std::string method, std::string target,
                                     const std::string& who = "") {
    if (!router_) {
      router_ = NewRouter(*app_);
      handler_ = *router_->BuildMux();
    }
    std::vector<http::Headers::Field> headers;
    // An empty who sends an anonymous request; a name without a seeded token throws from at.
    if (!who.empty()) headers.push_back({"Authorization", data_->Tokens().at(who)});
    return router::test::Serve(handler_, std::move(method), std::move(target), "",
                               std::move(headers));
  }

  std::string path_;
  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(FilesHooksTest, HooksChangeWhatIsServedAndTheToken) {
  // Bound for "docs" only. The name is changed before Next, so the steps that follow serve the
  // file under the new name while its content stays the same.
  app_->OnFileDownloadRequest({"docs"}).BindFunc([](core::FileDownloadRequestEvent& e) -> Result<> {
    e.served_name = "renamed.txt";
    return e.Next();
  });
  app_->OnFileTokenRequest().BindFunc([](core::FileTokenRequestEvent& e) -> Result<> {
    EXPECT_EQ(e.record->Id, test::MemberId("ann"));
    // Set before Next, so the answer carries this value in place of the generated token.
    e.token = "changed";
    return e.Next();
  });
  auto served = Call("GET", path_);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "hello");
  EXPECT_NE(served.header.Get("Content-Disposition").find("renamed.txt"), std::string::npos);
  // An empty value stands for a header that was not sent.
  EXPECT_EQ(served.header.Get("X-Frame-Options"), "");

  auto token = Call("POST", "/api/files/token", "ann");
  EXPECT_EQ(boost::json::parse(token.body).at("token"), "changed");
}

TEST_F(FilesHooksTest, OrphanFilesAreSweptAndOwnedOnesKept) {
  auto collection = *app_->FindCachedCollectionByNameOrId("docs");
  auto storage = core::NewFilesystem(*app_);
  ASSERT_TRUE(storage);
  const std::string owned = path_.substr(path_.rfind('/') + 1);
  const std::string folder = path_.substr(std::string("/api/files/docs/").size());
  const std::string record_id = folder.substr(0, folder.find('/'));
  // Left by a save that never committed, and by a record that is gone.
  ASSERT_TRUE((*storage)->Upload("stray", collection->Id + "/" + record_id + "/stray.txt"));
  ASSERT_TRUE((*storage)->Upload("gone", collection->Id + "/nosuchrecord000/gone.txt"));

  // Too recent: a save may still be under way.
  EXPECT_EQ(core::DeleteOrphanFiles(*app_, std::chrono::hours(1)).value_or(-1), 0);
  // With no minimum age the two uploads above count as orphans, hence 2. A failure would give -1,
  // which cannot be taken for a count.
  EXPECT_EQ(core::DeleteOrphanFiles(*app_, std::chrono::seconds(0)).value_or(-1), 2);
  EXPECT_FALSE(*(*storage)->Exists(collection->Id + "/" + record_id + "/stray.txt"));
  EXPECT_FALSE(*(*storage)->Exists(collection->Id + "/nosuchrecord000/gone.txt"));
  // The owned file shares its folder with the stray one, so the sweep has to decide file by file.
  EXPECT_TRUE(*(*storage)->Exists(collection->Id + "/" + record_id + "/" + owned));
}

// The files of a deleted record go on a background task; closing the application waits for
// it, so that no task outlives the databases (or the process) it uses.
TEST_F(FilesHooksTest, ClosingTheAppWaitsForTheFilesOfDeletedRecordsToGo) {
  auto records = app_->FindAllRecords("docs");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // Worked out before the delete, while the record is at hand, and checked to exist so that its
  // absence at the end means something.
  const auto folder = std::filesystem::path(app_->DataDir()) / "storage" /
                      (*records)[0]->BaseFilesPath();
  ASSERT_TRUE(std::filesystem::exists(folder));
  ASSERT_TRUE(app_->Delete((*records)[0]));
  // Closes the application and returns once the background task is done, so the check below needs
  // no polling.
  ASSERT_TRUE(app_->ResetBootstrapState());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kd::apis
