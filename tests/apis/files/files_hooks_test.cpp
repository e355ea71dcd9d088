// The file hooks in process: the application's router on the seeded data of crud_fixture.h,
// with a collection of files made by the test.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "apis/router.h"
#include "core/collections/collection.h"
#include "core/fields/field_file.h"
#include "core/records/record.h"
#include "support/crud_fixture.h"
#include "tools/filesystem/file.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

class FilesHooksTest : public test::SeededAppTest<test::CrudData> {
 protected:
  void SetUp() override {
    SeededAppTest::SetUp();
    auto docs = core::NewBaseCollection("docs");
    docs->ViewRule = "";
    ASSERT_TRUE(docs->Fields.AddMarshaledJSON(R"([{"name":"file","type":"file"}])"));
    ASSERT_TRUE(app_->Save(docs));
    auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId("docs"));
    auto file = filesystem::NewFileFromBytes("hello", "hello.txt");
    ASSERT_TRUE(file);
    record->Set("file", core::UploadEntry(*file));
    ASSERT_TRUE(app_->Save(record));
    path_ = "/api/files/docs/" + record->Id + "/" + record->GetString("file");
  }

  router::test::RecordingWriter Call(std::string method, std::string target,
                                     const std::string& who = "") {
    if (!router_) {
      router_ = NewRouter(*app_);
      handler_ = *router_->BuildMux();
    }
    std::vector<http::Headers::Field> headers;
    if (!who.empty()) headers.push_back({"Authorization", data_->Tokens().at(who)});
    return router::test::Serve(handler_, std::move(method), std::move(target), "",
                               std::move(headers));
  }

  std::string path_;
  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(FilesHooksTest, HooksChangeWhatIsServedAndTheToken) {
  app_->OnFileDownloadRequest({"docs"}).BindFunc([](core::FileDownloadRequestEvent& e) -> Result<> {
    e.served_name = "renamed.txt";
    return e.Next();
  });
  app_->OnFileTokenRequest().BindFunc([](core::FileTokenRequestEvent& e) -> Result<> {
    EXPECT_EQ(e.record->Id, test::MemberId("ann"));
    e.token = "changed";
    return e.Next();
  });
  auto served = Call("GET", path_);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "hello");
  EXPECT_NE(served.header.Get("Content-Disposition").find("renamed.txt"), std::string::npos);
  EXPECT_EQ(served.header.Get("X-Frame-Options"), "");

  auto token = Call("POST", "/api/files/token", "ann");
  EXPECT_EQ(boost::json::parse(token.body).at("token"), "changed");
}

}  // namespace
}  // namespace kd::apis
