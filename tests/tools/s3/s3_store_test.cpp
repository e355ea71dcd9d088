// The file storage over a real S3-compatible server (npm s3rver behind a signature check, started
// by the test on loopback): attributes and metadata, unusual keys, ranges, listings, copies,
// deletes, thumbnails and writes that fail or are dropped.
#include <gtest/gtest.h>

#include <set>

#include "support/s3_peer.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/local.h"
#include "tools/filesystem/s3.h"
#include "tools/http/body.h"

namespace kd::filesystem {
namespace {

// A real 1x1 PNG.
constexpr std::string_view kTinyPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    70);

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KD_SKIP_WITHOUT_S3_PEER();
    peer_ = std::make_unique<kd::test::S3Peer>();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
    auto system = System::NewS3(Config());
    ASSERT_TRUE(system) << system.error().Message();
    system_ = std::move(*system);
  }

  s3::Config Config() const {
    return {kd::test::S3Peer::kBucket, "us-east-1", peer_->Endpoint(), kd::test::S3Peer::kAccessKey,
            kd::test::S3Peer::kSecret, true};
  }
  // Opens a second handle on the same store, for the calls that take writer options, page tokens
  // or ranges. What is written through it can be read back through system_.
  std::unique_ptr<Bucket> OpenBucket() const {
    return std::make_unique<Bucket>(std::move(*NewS3Driver(Config())));
  }
  // Errors are returned in angle brackets, so a comparison with the expected content fails and
  // shows the message.
  std::string Stored(std::string_view key) {
    auto reader = system_->GetFile(key);
    if (!reader) return "<" + reader.error().Message() + ">";
    auto content = http::ReadAll(**reader, 64 << 20);
    return content ? *content : "<" + content.error().Message() + ">";
  }
  // A set makes the order of the listing irrelevant, but it also hides a key listed twice. A
  // failed listing is recorded as a test failure and gives an empty set.
  std::set<std::string> Keys(std::string_view prefix = "") {
    std::set<std::string> keys;
    auto listed = system_->List(prefix);
    EXPECT_TRUE(listed) << listed.error().Message();
    if (listed)
      for (const ListObject& object : *listed) keys.insert(object.key);
    return keys;
  }

  // Declared before system_ and so destroyed after it: the server is still there while the storage
  // is torn down.
  std::unique_ptr<kd::test::S3Peer> peer_;
  std::unique_ptr<System> system_;
};

TEST_F(S3StoreTest, UploadsKeepTheirTypeNameAndMetadata) {
  auto file = NewFileFromBytes(std::string(kTinyPNG), "My Photo.png");
  ASSERT_TRUE(file);
  ASSERT_TRUE(system_->UploadFile(*file, "rec/photo.png"));
  auto attributes = system_->Attributes("rec/photo.png");
  ASSERT_TRUE(attributes) << attributes.error().Message();
  EXPECT_EQ(attributes->content_type, "image/png");
  EXPECT_EQ(attributes->size, static_cast<int64_t>(kTinyPNG.size()));
  // The name comes from the file, not from the key it is stored under.
  EXPECT_EQ(attributes->metadata.at("original-filename"), "My Photo.png");
  // The digest is held as 16 raw bytes, not as 32 hex digits.
  EXPECT_EQ(attributes->md5.size(), 16u);
  EXPECT_EQ(Stored("rec/photo.png"), kTinyPNG);

  // Metadata of any text comes back as it went in.
  std::unique_ptr<Bucket> bucket = OpenBucket();
  // S3 carries metadata in HTTP headers, whose names allow no blank, '@', ':' or '='. The name and
  // the non-ASCII value therefore have to be encoded on the way out and decoded on the way back.
  const std::map<std::string, std::string> metadata = {{"a b@c:d=e", "x y+z/é"},
                                                       {"plain", "value"}};
  auto writer = bucket->NewWriter(
      Context::Background(), "meta.txt",
      WriterOptions{
          .cache_control = "max-age=60", .content_type = "text/plain", .metadata = metadata});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("hello"));
  // Close must be checked as well as Write: an upload can be refused as late as this, as the test
  // with the wrong MD5 shows.
  ASSERT_TRUE((*writer)->Close());
  auto meta = system_->Attributes("meta.txt");
  ASSERT_TRUE(meta) << meta.error().Message();
  // Compares the whole map, so an extra entry added by the driver would fail too.
  EXPECT_EQ(meta->metadata, metadata);
  EXPECT_EQ(meta->cache_control, "max-age=60");
  EXPECT_EQ(meta->content_type, "text/plain");

  // A writer closed without a write stores an empty object.
  auto empty = bucket->NewWriter(Context::Background(), "empty.txt",
                                 WriterOptions{.content_type = "text/plain"});
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->Close());
  EXPECT_EQ(Stored("empty.txt"), "");

  auto missing = system_->Attributes("nope");
  ASSERT_FALSE(missing);
  // A missing object is an error for Attributes, but for Exists it is an ordinary answer of false.
  EXPECT_TRUE(missing.error().Is(ErrNotFound())) << missing.error().Message();
  EXPECT_EQ(system_->Exists("nope"), false);
  EXPECT_EQ(system_->Exists("meta.txt"), true);
}

TEST_F(S3StoreTest, UnusualKeysAreStoredEscapedAndListedBack) {
  struct Case {
    std::string key;
    std::string stored;  // the key the store holds
  };
  // Only the slash that follows ".." is escaped, so "x/../y" is stored with the segment
  // "..__0x2f__y" and no longer holds a bare "..". The tab turns into its hex code without
  // padding, while blanks, '+', parentheses and UTF-8 letters stay.
  const std::vector<Case> cases = {
      {"plain/file.txt", "plain/file.txt"},
      {"x/../y", "x/..__0x2f__y"},
      {"tab\there", "tab__0x9__here"},
      {"caf\xC3\xA9/a b+c (1).txt", "caf\xC3\xA9/a b+c (1).txt"},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EscapeStoreKey(c.key), c.stored);
    // The content names its key, so two keys that ended up on the same stored object would be
    // noticed.
    ASSERT_TRUE(system_->Upload("content of " + c.key, c.key));
    EXPECT_EQ(Stored(c.key), "content of " + c.key);
    keys.insert(c.key);
  }
  // The listing must give back the original keys, not the escaped ones the store holds.
  EXPECT_EQ(Keys(), keys);
}

TEST_F(S3StoreTest, ListsByPagesWithPrefixAndDelimiter) {
  for (const char* key : {"a/1.txt", "a/2.txt", "a/b/3.txt", "a/b/c/4.txt", "a.txt", "ab/5.txt"}) {
    ASSERT_TRUE(system_->Upload(key, key));
  }
  std::unique_ptr<Bucket> bucket = OpenBucket();
  std::vector<std::string> paged;
  // Paging starts with a special token that is not empty, because an empty one means that no page
  // is left.
  std::string token(kFirstPageToken);
  while (!token.empty()) {
    // "a.txt" and "ab/5.txt" do not start with "a/", so four keys remain for pages of at most two.
    auto page = bucket->ListPage(Context::Background(), token, 2, ListOptions{"a/", ""});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_LE(page->objects.size(), 2u);
    for (const ListObject& object : page->objects) paged.push_back(object.key);
    token = page->next_page_token;
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"a/1.txt", "a/2.txt", "a/b/3.txt", "a/b/c/4.txt"}));

  auto page = bucket->ListPage(Context::Background(), kFirstPageToken, 10, ListOptions{"a", "/"});
  ASSERT_TRUE(page) << page.error().Message();
  std::vector<std::pair<std::string, bool>> entries;
  for (const ListObject& object : page->objects) entries.emplace_back(object.key, object.is_dir);
  // S3 reports objects and common prefixes in separate lists; here they must come merged in byte
  // order. "a.txt" precedes "a/" because '.' (0x2E) sorts before '/' (0x2F).
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"a.txt", false}, {"a/", true}, {"ab/", true}}));
}

TEST_F(S3StoreTest, RangesCopiesDeletesAndThumbnails) {
  ASSERT_TRUE(system_->Upload("0123456789", "digits.txt"));
  std::unique_ptr<Bucket> bucket = OpenBucket();
  struct Case {
    int64_t offset;
    int64_t length;
    std::string want;
  };
  // A length of -1 reads to the end of the object and a length of 0 reads nothing. Size() stays at
  // 10, the size of the whole object, whatever the range.
  for (const Case& c :
       {Case{2, 5, "23456"}, Case{0, -1, "0123456789"}, Case{7, -1, "789"}, Case{3, 0, ""}}) {
    SCOPED_TRACE(c.offset);
    auto reader = bucket->NewRangeReader(Context::Background(), "digits.txt", c.offset, c.length);
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ((*reader)->Size(), 10);
    EXPECT_EQ(http::ReadAll(**reader, 100), c.want);
  }
  auto reader = bucket->NewRangeReader(Context::Background(), "digits.txt", 2, 5);
  ASSERT_TRUE(reader);
  // Seeking works within the range and not within the object: the range "23456" is 5 bytes long,
  // so one before its end is position 4, where the "6" is.
  EXPECT_EQ((*reader)->Seek(-1, SEEK_END), 4);
  EXPECT_EQ(http::ReadAll(**reader, 100), "6");

  ASSERT_TRUE(system_->Copy("digits.txt", "copies/digits.txt"));
  EXPECT_EQ(Stored("copies/digits.txt"), "0123456789");
  ASSERT_TRUE(system_->Upload(kTinyPNG, "img/one.png"));
  ASSERT_TRUE(system_->CreateThumb("img/one.png", "img/thumbs/10x10_one.png", "10x10"));
  auto thumb = system_->Attributes("img/thumbs/10x10_one.png");
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_EQ(thumb->content_type, "image/png");

  // DeletePrefix returns the errors it met, so empty means success. It takes away both the image
  // and its thumbnail, which leaves only the copy for the last check.
  EXPECT_TRUE(system_->DeletePrefix("img/").empty());
  ASSERT_TRUE(system_->Delete("digits.txt"));
  EXPECT_EQ(Keys(), std::set<std::string>{"copies/digits.txt"});
}

TEST_F(S3StoreTest, FailedOrDroppedWritesLeaveNothing) {
  std::unique_ptr<Bucket> bucket = OpenBucket();
  const ContextPtr background = Context::Background();
  // Sixteen bytes of 0x01 are not the MD5 of "hello". The write itself is accepted, and the
  // mismatch comes out when the writer is closed.
  auto writer = bucket->NewWriter(background, "md5.txt",
                                  WriterOptions{.content_md5 = std::string(16, '\x01')});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("hello"));
  EXPECT_FALSE((*writer)->Close());

  // A large write dropped halfway, after its multipart upload started.
  {
    // The writer goes out of scope at the end of this block without a Close. Its destruction has
    // to abort the upload, which the DELETE in the peer's log proves at the end of the test.
    auto dropped = bucket->NewWriter(background, "dropped.bin", WriterOptions{});
    ASSERT_TRUE(dropped);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE((*dropped)->Write(chunk));
  }
  // A store that refuses the upload fails every later write with its answer.
  auto wrong = s3::Config(Config());
  wrong.secret_key = "not-the-secret";
  Bucket refused(std::move(*NewS3Driver(wrong)));
  auto denied = refused.NewWriter(background, "denied.bin", WriterOptions{});
  ASSERT_TRUE(denied);
  const std::string chunk(1 << 20, 'y');
  Result<> written;
  // The refusal does not have to show on the first write, as data is gathered into parts before it
  // is sent. The loop goes on for up to 20 MiB and stops at the first failed write; written starts
  // out as success.
  for (int i = 0; i < 20 && written; ++i) written = (*denied)->Write(chunk);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("SignatureDoesNotMatch"), std::string::npos)
      << written.error().Message();
  EXPECT_FALSE((*denied)->Close());

  // Covers all three writers: neither the wrong digest, nor the dropped upload, nor the refused
  // one may leave an object.
  EXPECT_EQ(Keys(), std::set<std::string>{});
  EXPECT_NE(peer_->Stderr().find("DELETE /kd-test/dropped.bin?uploadId="), std::string::npos);
}

}  // namespace
}  // namespace kd::filesystem
