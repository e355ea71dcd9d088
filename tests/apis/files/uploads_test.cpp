// Uploads of a request that no record stored are let go with the request: a refused create or
// update must not keep the file's bytes in memory.
#include <gtest/gtest.h>

#include "apis/router.h"
#include "core/collections/collection.h"
#include "core/fields/field_file.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "support/crud_fixture.h"
#include "support/multipart_body.h"
#include "tools/filesystem/file.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

class UploadsTest : public test::SeededAppTest<test::CrudData> {
 protected:
  void SetUp() override {
    SeededAppTest::SetUp();
    auto docs = core::NewBaseCollection("docs");
    docs->CreateRule = "";
    docs->UpdateRule = "";
    ASSERT_TRUE(docs->Fields.AddMarshaledJSON(
        R"([{"name":"title","type":"text","required":true},{"name":"file","type":"file"}])"));
    ASSERT_TRUE(app_->Save(docs));
    router_ = NewRouter(*app_);
    handler_ = *router_->BuildMux();
  }

  int Send(const std::string& method, const std::string& target,
           const std::vector<test::FormPart>& parts) {
    auto w = router::test::Serve(handler_, method, target, test::Multipart(parts),
                                 {{"Content-Type", test::kMultipartType}});
    return w.status;
  }

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(UploadsTest, UploadsNoRecordStoredAreLetGoWithTheRequest) {
  const size_t before = core::PendingUploadCount();
  const test::FormPart file{"file", "a.txt", "hello"};
  // Refused: the title is required.
  EXPECT_EQ(Send("POST", "/api/collections/docs/records", {file}), 400);
  EXPECT_EQ(core::PendingUploadCount(), before);

  EXPECT_EQ(Send("POST", "/api/collections/docs/records",
                 {{"id", "", "doc000000000001"}, {"title", "", "kept"}, file}),
            200);
  EXPECT_EQ(core::PendingUploadCount(), before);
  auto stored = app_->FindRecordById("docs", "doc000000000001");
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)->GetString("file").empty());

  // Refused update: an empty title; the stored file stays.
  EXPECT_EQ(Send("PATCH", "/api/collections/docs/records/doc000000000001",
                 {{"title", "", ""}, {"file", "b.txt", "other"}}),
            400);
  EXPECT_EQ(core::PendingUploadCount(), before);
  auto again = app_->FindRecordById("docs", "doc000000000001");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetString("file"), (*stored)->GetString("file"));

  // An upload made outside a request stays until a record stores it.
  auto loose = filesystem::NewFileFromBytes("hello", "loose.txt");
  ASSERT_TRUE(loose);
  auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId("docs"));
  record->Set("title", "loose");
  record->Set("file", core::UploadEntry(*loose));
  EXPECT_EQ(core::PendingUploadCount(), before + 1);
  ASSERT_TRUE(app_->Save(record));
  EXPECT_EQ(core::PendingUploadCount(), before);
}

}  // namespace
}  // namespace kd::apis
