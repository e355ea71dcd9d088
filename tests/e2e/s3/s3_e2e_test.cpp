// S3 storage of the real executable over loopback, against a real S3-compatible server that
// checks signatures (npm s3rver behind a Signature Version 4 check): record files uploaded,
// served with ranges and thumbnails and deleted with their record; backups made into the bucket
// and restored from it; the settings route that tests a stored S3 group.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "support/auth_fixture.h"
#include "support/multipart_body.h"
#include "support/s3_peer.h"
#include "support/served_keldra.h"
#include "support/test_support.h"
#include "tools/filesystem/samples.h"
#include "tools/s3/client.h"

namespace kd {
namespace {

namespace json = boost::json;
using Answer = test::ServedKeldra::Answer;

// The server's storage is switched to a bucket on a local S3 peer through the settings route, and
// the results are checked from two sides: over HTTP, and by listing the bucket with a client of
// the test's own. SetUp starts the peer, then writes the data directory, then starts the server
// that runs on both. A test calls UseS3 before the uploads or backups that should land in the
// bucket. Requests made through Call carry root's token.
class S3E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KD_SKIP_WITHOUT_S3_PEER();
    peer_ = std::make_unique<test::S3Peer>();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
    // Written before the server starts, which is told only its working directory and finds the
    // data beneath it.
    data_ = std::make_unique<test::AuthData>(cwd_.Join("qm_kd_data"));
    Start();
  }

  void Start(const std::string& address = "127.0.0.1:0") {
    // Destroys the old server before the new one is built. With the assignment alone, the new one
    // would be constructed first and both would exist on the same directory.
    server_.reset();
    server_ = std::make_unique<test::ServedKeldra>(cwd_.path(),
                                                   std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                   std::vector<std::string>{}, address);
    ASSERT_FALSE(server_->address().empty()) << server_->Stderr();
  }

  Answer Call(std::string_view method, const std::string& target, std::string_view body = {},
              const std::string& type = "application/json", std::string headers = {}) {
    // The headers are taken by value so that they can be added to; a caller's own, such as Range,
    // come first. The type is sent only with a body.
    headers += "Authorization: " + data_->Tokens().at("root") + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    return server_->Call(method, target, headers, body);
  }

  // Another secret gives a group that is complete in form but whose signatures the peer refuses.
  json::object S3Group(const std::string& secret = test::S3Peer::kSecret) const {
    return {{"enabled", true},
            {"bucket", test::S3Peer::kBucket},
            {"region", "us-east-1"},
            {"endpoint", peer_->Endpoint()},
            {"accessKey", test::S3Peer::kAccessKey},
            {"secret", secret},
            {"forcePathStyle", true}};
  }
  // A group that is not asked for is left out of the patch altogether, rather than sent as
  // disabled.
  void UseS3(bool files, bool backups) {
    json::object patch;
    if (files) patch["s3"] = S3Group();
    if (backups) patch["backups"] = json::object{{"s3", S3Group()}};
    auto a = Call("PATCH", "/api/settings", json::serialize(patch));
    ASSERT_EQ(a.status, 200) << a.text;
  }

  // The keys in the bucket under the prefix.
  std::set<std::string> Stored(const std::string& prefix = "") const {
    // Asks the peer directly, so a wrong answer from the server cannot hide what is really in the
    // bucket.
    s3::Client client({test::S3Peer::kBucket, "us-east-1", peer_->Endpoint(),
                       test::S3Peer::kAccessKey, test::S3Peer::kSecret, true});
    s3::ListParams params;
    params.prefix = prefix;
    auto listed = client.ListObjects(Context::Background(), params);
    EXPECT_TRUE(listed) << listed.error().Message();
    std::set<std::string> keys;
    // A failed listing gives an empty set, but the expectation above has then already failed the
    // test.
    if (listed)
      for (const auto& item : listed->contents) keys.insert(item.key);
    return keys;
  }

  std::string FileToken() {
    auto a = Call("POST", "/api/files/token");
    EXPECT_EQ(a.status, 200) << a.text;
    return std::string(a.body.at("token").as_string());
  }

  // One record per page is enough, as only the total is read. -1 stands for a failed call and
  // cannot be mistaken for a count.
  int64_t Memos() {
    auto a = Call("GET", "/api/collections/memos/records?perPage=1");
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.body.at("totalItems").as_int64() : -1;
  }

  // Members are destroyed in reverse order: the server goes before the peer it talks to, and the
  // directory they use goes last.
  test::TempDir cwd_;
  std::unique_ptr<test::S3Peer> peer_;
  std::unique_ptr<test::AuthData> data_;
  std::unique_ptr<test::ServedKeldra> server_;
};

TEST_F(S3E2E, RecordFilesLiveInTheBucket) {
  // Has to come before the upload, since the bucket is expected to hold the files from the start.
  UseS3(true, false);
  auto docs = Call("POST", "/api/collections",
                   R"({"name":"docs","type":"base","listRule":"","viewRule":"",)"
                   R"("fields":[{"name":"text","type":"file"},)"
                   R"({"name":"image","type":"file","thumbs":["10x10"]}]})");
  ASSERT_EQ(docs.status, 200) << docs.text;
  const std::string docs_id(docs.body.at("id").as_string());

  // Twenty bytes, each different, so a range shows exactly which part was served.
  const std::string text = "0123456789abcdefghij";
  auto created =
      Call("POST", "/api/collections/docs/records",
           test::Multipart({{"text", "notes.txt", text},
                            {"image", "dot.png", std::string(filesystem::test::kTinyPNG)}}),
           test::kMultipartType);
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  const std::string text_name(created.body.at("text").as_string());
  const std::string image_name(created.body.at("image").as_string());
  // Keys start with the collection's id, while the URL below uses its name, "docs".
  const std::string folder = docs_id + "/" + id + "/";
  // An exact set: no thumbnail exists yet, so the one found later comes from the request for it.
  EXPECT_EQ(Stored(folder), (std::set<std::string>{folder + text_name, folder + image_name}));

  const std::string url = "/api/files/docs/" + id + "/";
  auto whole = Call("GET", url + text_name);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.text, text);
  // Both ends of a byte range are included, so 5-9 is five bytes out of 20.
  auto ranged = Call("GET", url + text_name, {}, "", "Range: bytes=5-9\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.text, "56789");
  EXPECT_EQ(ranged.raw.Header("Content-Range"), "bytes 5-9/20");

  auto thumb = Call("GET", url + image_name + "?thumb=10x10");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.raw.Header("Content-Type"), "image/png");
  // The thumbnail lies under the record's own prefix, in a folder named after the image, so it is
  // covered by the check for an empty folder below.
  EXPECT_TRUE(Stored(folder).contains(folder + "thumbs_" + image_name + "/10x10_" + image_name));

  ASSERT_EQ(Call("DELETE", "/api/collections/docs/records/" + id).status, 204);
  // Polled, because the files may still be there when the delete is answered.
  EXPECT_TRUE(test::WaitFor([&] { return Stored(folder).empty(); })) << peer_->Stderr();
}

TEST_F(S3E2E, BackupsGoIntoTheBucketAndComeBackFromIt) {
  // On a fixed port, for the process that replaces itself on restore.
  Start("127.0.0.1:" + std::to_string(test::FreePort()));
  // Only backups go into the bucket, so the listings without a prefix below hold nothing but
  // archives.
  UseS3(false, true);
  ASSERT_EQ(Call("POST", "/api/collections",
                 R"({"name":"memos","type":"base","fields":[{"name":"title","type":"text"}]})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/collections/memos/records", R"({"title":"before"})").status, 200);
  auto made = Call("POST", "/api/backups", R"({"name":"in-bucket.zip"})");
  ASSERT_EQ(made.status, 204) << made.text;
  EXPECT_EQ(Stored(), std::set<std::string>{"in-bucket.zip"});
  auto listed = Call("GET", "/api/backups");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body.as_array().size(), 1u);
  EXPECT_EQ(listed.body.at(0).at("key"), "in-bucket.zip");
  auto download = Call("GET", "/api/backups/in-bucket.zip?token=" + FileToken());
  EXPECT_EQ(download.status, 200);
  // Zip archives begin with the bytes "PK", which tells the file from a JSON error.
  EXPECT_TRUE(download.text.starts_with("PK")) << download.text.substr(0, 20);

  // Made after the backup, so the restore has to drop it: two memos before, one afterwards.
  ASSERT_EQ(Call("POST", "/api/collections/memos/records", R"({"title":"after"})").status, 200);
  ASSERT_EQ(Memos(), 2);
  ASSERT_EQ(Call("POST", "/api/backups/in-bucket.zip/restore").status, 204);
  // The restore is answered before it is done. Counting without this wait could still reach the
  // old process.
  ASSERT_TRUE(server_->WaitForRestart()) << server_->Stdout() << server_->Stderr();
  EXPECT_EQ(Memos(), 1);

  // The S3 group was saved before the backup was made, so it is part of the restored data and the
  // delete still reaches the bucket.
  ASSERT_EQ(Call("DELETE", "/api/backups/in-bucket.zip").status, 204);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(S3E2E, TheSettingsRouteTestsTheStoredGroup) {
  constexpr char kRaw[] = "Failed to test the S3 filesystem. Raw error: \n";
  // No group has been stored yet, so the test is refused for being disabled.
  auto disabled = Call("POST", "/api/settings/test/s3", R"({"filesystem":"storage"})");
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(std::string(disabled.body.at("message").as_string()),
            std::string(kRaw) + "S3 storage filesystem is not enabled.");

  UseS3(true, false);
  auto works = Call("POST", "/api/settings/test/s3", R"({"filesystem":"storage"})");
  EXPECT_EQ(works.status, 204) << works.text;
  // The test uploads a file of its own and must remove it again.
  EXPECT_TRUE(Stored().empty());

  // The body's own settings are not what is tested.
  auto patched = Call("PATCH", "/api/settings",
                      json::serialize(json::object{{"s3", S3Group("not-the-secret")}}));
  // Saving a wrong secret succeeds; it shows only once the filesystem is tested.
  ASSERT_EQ(patched.status, 200) << patched.text;
  auto refused = Call("POST", "/api/settings/test/s3", R"({"filesystem":"storage"})");
  EXPECT_EQ(refused.status, 400);
  const std::string message(refused.body.at("message").as_string());
  // The start of the message names the step that failed, and the peer's own error is looked for
  // further on, leaving the text between them open.
  EXPECT_TRUE(message.starts_with(std::string(kRaw) + "failed to upload a test file: ")) << message;
  EXPECT_NE(message.find("403 SignatureDoesNotMatch"), std::string::npos) << message;

  struct Case {
    std::string body;
    std::string code;
  };
  // The wrong secret is still stored, yet these messages have no raw error: the filesystem's name
  // is validated before the bucket is tried.
  for (const Case& c : {Case{"{}", "validation_required"},
                        Case{R"({"filesystem":"other"})", "validation_in_invalid"}}) {
    auto invalid = Call("POST", "/api/settings/test/s3", c.body);
    EXPECT_EQ(invalid.status, 400) << c.body;
    EXPECT_EQ(invalid.body.at("message"), "Failed to test the S3 filesystem.");
    EXPECT_EQ(std::string(invalid.body.at("data").at("filesystem").at("code").as_string()), c.code)
        << invalid.text;
  }
  // Broken JSON fails while the body is read, so it gets another message than a body with invalid
  // values.
  EXPECT_EQ(Call("POST", "/api/settings/test/s3", "{", "application/json").body.at("message"),
            "An error occurred while loading the submitted data.");
}

}  // namespace
}  // namespace kd
