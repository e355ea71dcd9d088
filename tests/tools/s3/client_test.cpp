// The S3 client against a real S3-compatible server that checks signatures (npm s3rver behind
// a Signature Version 4 check, started by the test on loopback): URLs in both styles, the
// object operations, paged listings, single and multipart uploads, and the error documents.
#include "tools/s3/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/s3_peer.h"
#include "tools/auth/provider_server.h"
#include "tools/s3/uploader.h"

namespace kd::s3 {
namespace {

TEST(S3URLTest, PathAndVirtualHostedStyle) {
  struct Case {
    Config config;
    std::string path;
    std::string url;
  };
  // The expected URLs pin down the rules: an endpoint without a scheme gets https, trailing
  // slashes on it are dropped, and a key gets one leading slash however many it came with. The
  // last case shows that dot segments stay as they are while non-ASCII bytes are percent-encoded:
  // "//x/../ü" becomes "/x/../%C3%BC".
  const std::vector<Case> cases = {
      {{"b", "r", "http://127.0.0.1:9000/", "", "", true},
       "/dir/a b.txt",
       "http://127.0.0.1:9000/b/dir/a%20b.txt"},
      {{"b", "r", "s3.example.com", "", "", false}, "key", "https://b.s3.example.com/key"},
      {{"b", "r", "https://s3.example.com//", "", "", false}, "", "https://b.s3.example.com/"},
      {{"b", "r", "https://s3.example.com", "", "", true},
       "//x/../ü",
       "https://s3.example.com/b/x/../%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Client(c.config).URL(c.path), c.url) << c.config.endpoint;
}

// A payload of n bytes in a repeating pattern, read in small pieces.
class PatternPayload final : public Payload {
 public:
  explicit PatternPayload(size_t size) : size_(size) {}
  // Returns 0 once position_ reaches size_, which marks the end of the payload. The cap of 100000
  // bytes makes one part take many reads, so the uploader has to keep reading until a part is full
  // instead of taking a short read for the end.
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, size_ - position_, size_t{100000}});
    for (size_t i = 0; i < n; ++i) buffer[i] = Byte(position_ + i);
    position_ += n;
    return n;
  }
  // The letter depends on the offset alone, so All() can rebuild the content without reading. The
  // at / 4096 term shifts the pattern by one letter per 4 KiB block, so misplaced blocks or parts
  // show up: offset 0 gives 'a', while offset 6291456, where a second part starts, gives 'q'.
  static char Byte(size_t at) { return static_cast<char>('a' + (at * 7 + at / 4096) % 26); }
  std::string All() const {
    std::string out(size_, '\0');
    for (size_t i = 0; i < size_; ++i) out[i] = Byte(i);
    return out;
  }

 private:
  size_t size_;
  // Moves forward only, so a payload object can feed just one upload; Put makes a new one for each
  // call.
  size_t position_ = 0;
};

class S3ClientTest : public ::testing::Test {
 protected:
  // Runs before each test with a new peer, so counts taken from its log cover that test alone. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    KD_SKIP_WITHOUT_S3_PEER();
    peer_ = std::make_unique<test::S3Peer>();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
  }

  Config PeerConfig(bool path_style = true, std::string secret = test::S3Peer::kSecret) const {
    std::string endpoint = peer_->Endpoint();
    // curl takes any name under "localhost" for the loopback address.
    if (!path_style) endpoint = "http://localhost:" + endpoint.substr(endpoint.rfind(':') + 1);
    return {test::S3Peer::kBucket,    "us-east-1", endpoint,
            test::S3Peer::kAccessKey, secret,      path_style};
  }

  // The uploader only holds pointers to the client and to the local payload, so both must live
  // until Upload returns. It is made anew here because an uploader runs only once.
  Result<> Put(const Client& client, const std::string& key, size_t size,
               std::map<std::string, std::string> metadata = {}) {
    PatternPayload payload(size);
    Uploader uploader;
    uploader.s3 = &client;
    uploader.payload = &payload;
    uploader.key = key;
    uploader.metadata = std::move(metadata);
    return uploader.Upload(Context::Background());
  }

  // Failures come back as text, so a comparison with the expected content fails and prints the
  // reason. The limit of 64 MiB lies well above the largest object stored here, 13 MiB.
  std::string Get(const Client& client, const std::string& key) {
    auto got = client.GetObject(Context::Background(), key);
    if (!got) return "error: " + got.error().Message();
    auto body = got->body->ReadAll(size_t{64} << 20);
    return body ? *body : "error: " + body.error().Message();
  }

  std::unique_ptr<test::S3Peer> peer_;
};

TEST_F(S3ClientTest, ObjectsRoundTripInBothStyles) {
  for (const bool path_style : {true, false}) {
    SCOPED_TRACE(path_style ? "path style" : "virtual-hosted style");
    Client client(PeerConfig(path_style));
    // The blank, the non-ASCII letter, the plus and the parentheses need care in the encoded path,
    // and the signature fails if the signed and the sent form differ. The metadata value has two
    // blanks in a row: signing collapses such runs, yet the stored value must keep both.
    const std::string key = "dir one/ü+x (1).txt";
    ASSERT_TRUE(Put(client, key, 1000, {{"note", "a  b"}}));
    EXPECT_EQ(Get(client, key), PatternPayload(1000).All());

    auto head = client.HeadObject(Context::Background(), key);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->content_length, 1000);
    EXPECT_EQ(head->metadata.at("note"), "a  b");
    // An MD5 in hex has 32 digits; the other two characters are the quotes around the ETag, which
    // the client leaves in place.
    EXPECT_EQ(head->etag.size(), 34u) << head->etag;
    EXPECT_GT(head->last_modified.time_since_epoch().count(), 0);

    // The callback adds a header to the request before it goes out. Both ends of an HTTP range are
    // inclusive, so 10-19 is ten bytes, the same as substr(10, 10).
    auto ranged = client.GetObject(Context::Background(), key, {[](HeaderList& headers) {
                                     headers.emplace_back("Range", "bytes=10-19");
                                   }});
    ASSERT_TRUE(ranged) << ranged.error().Message();
    EXPECT_EQ(ranged->head.content_range, "bytes 10-19/1000");
    EXPECT_EQ(*ranged->body->ReadAll(100), PatternPayload(1000).All().substr(10, 10));

    auto copied = client.CopyObject(Context::Background(), key, "copies/" + key);
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(copied->etag, head->etag);
    EXPECT_EQ(Get(client, "copies/" + key), PatternPayload(1000).All());

    // Both styles use the same keys on the same peer, so without these deletes the second round
    // could pass on objects left by the first.
    ASSERT_TRUE(client.DeleteObject(Context::Background(), key));
    ASSERT_TRUE(client.DeleteObject(Context::Background(), "copies/" + key));
    auto gone = client.HeadObject(Context::Background(), key);
    ASSERT_FALSE(gone);
    ASSERT_NE(AsResponseError(gone.error()), nullptr);
    EXPECT_EQ(AsResponseError(gone.error())->status, 404);
  }
}

TEST_F(S3ClientTest, DotSegmentsGoOutAsSigned) {
  Client client(PeerConfig());
  // Resolving the dot segments would shorten the path to "dots/b", which no longer matches the
  // path that was signed.
  ASSERT_TRUE(Put(client, "dots/./a/../b", 3));
  // The peer logs the target it received, before its own store resolves anything.
  EXPECT_NE(peer_->Stderr().find("PUT /kd-test/dots/./a/../b\n"), std::string::npos)
      << peer_->Stderr();
}

TEST_F(S3ClientTest, ListingsComePageByPageWithCommonPrefixes) {
  Client client(PeerConfig());
  for (const char* key : {"l/a", "l/b", "l/c", "l/sub/d", "l/sub/e", "other"}) {
    ASSERT_TRUE(Put(client, key, 3));
  }
  std::vector<std::string> keys;
  ListParams params;
  params.prefix = "l/";
  // Five keys match the prefix, so pages of two come as 2, 2 and 1, which gives the three pages
  // expected below.
  params.max_keys = 2;
  int pages = 0;
  while (true) {
    auto page = client.ListObjects(Context::Background(), params);
    ASSERT_TRUE(page) << page.error().Message();
    ++pages;
    for (const auto& item : page->contents) {
      keys.push_back(item.key);
      EXPECT_EQ(item.size, 3);
    }
    if (!page->is_truncated) break;
    params.continuation_token = page->next_continuation_token;
    // Without a token the next request would ask for the first page again and the loop would never
    // end.
    ASSERT_FALSE(params.continuation_token.empty());
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"l/a", "l/b", "l/c", "l/sub/d", "l/sub/e"}));

  // With a delimiter, "l/sub/d" and "l/sub/e" fold into the one prefix "l/sub/", and only the
  // three keys directly under "l/" stay in the contents.
  ListParams folders;
  folders.prefix = "l/";
  folders.delimiter = "/";
  auto page = client.ListObjects(Context::Background(), folders);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->common_prefixes, std::vector<std::string>{"l/sub/"});
  EXPECT_EQ(page->contents.size(), 3u);
}

TEST_F(S3ClientTest, LargePayloadsGoInPartsAndSmallOnesInOnePut) {
  Client client(PeerConfig());
  struct Case {
    size_t size;
    bool multipart;
  };
  // Parts of 6 MiB: 5 MiB is one PUT, exactly one part is a one-part upload, 13 MiB three parts
  // (6, 6, 1), 12 MiB two parts and no empty third one.
  for (const Case c : {Case{5 << 20, false}, Case{6291456, true}, Case{13 << 20, true},
                       Case{12 << 20, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    // The size is part of the key because the log keeps growing through the loop; this way each
    // count sees the requests of its own case only.
    const std::string key = "big/" + std::to_string(c.size);
    auto put = Put(client, key, c.size);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(Get(client, key), PatternPayload(c.size).All());
    // The peer logs every request it serves.
    const std::string log = peer_->Stderr();
    const auto count = [&](const std::string& needle) {
      size_t n = 0;
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
      return n;
    };
    // Rounds up to whole parts: 13 MiB gives (13631488 + 6291455) / 6291456 = 3, and 12 MiB gives
    // exactly 2.
    const size_t parts = c.multipart ? (c.size + 6291455) / 6291456 : 0;
    EXPECT_EQ(count("PUT /kd-test/" + key + "?partNumber="), parts);
    // "?uploads" matches only the request that starts a multipart upload; the one that completes
    // it carries "?uploadId=" instead.
    EXPECT_EQ(count("POST /kd-test/" + key + "?uploads"), c.multipart ? 1u : 0u);
    // The newline ends the logged target, so part uploads, which go on with a query, are not
    // counted as plain PUTs.
    EXPECT_EQ(count("PUT /kd-test/" + key + "\n"), c.multipart ? 0u : 1u);
  }
  // The second argument acts as a part number, and the size doubles after each thousand parts: (n
  // - 1) / 1000 gives 0, 1 and 9 doublings for the three values checked here.
  EXPECT_EQ(PartSize(kDefaultMinPartSize, 1000), kDefaultMinPartSize);
  EXPECT_EQ(PartSize(kDefaultMinPartSize, 1001), 2 * kDefaultMinPartSize);
  EXPECT_EQ(PartSize(kDefaultMinPartSize, 10000), kDefaultMinPartSize << 9);
}

TEST_F(S3ClientTest, UploadersCheckWhatTheyAreGivenAndRunOnce) {
  Client client(PeerConfig());
  PatternPayload payload(7 << 20);
  Uploader uploader;
  // The same uploader is filled in step by step, which fixes the order of the checks (client, key,
  // payload) and shows that a refused call does not use it up. Only the run that passes them all
  // does.
  EXPECT_EQ(uploader.Upload(Context::Background()).error().Message(),
            "Uploader.S3 must be a non-empty and properly initialized S3 client instance");
  uploader.s3 = &client;
  EXPECT_EQ(uploader.Upload(Context::Background()).error().Message(), "Uploader.Key is required");
  uploader.key = "once";
  EXPECT_EQ(uploader.Upload(Context::Background()).error().Message(),
            "Uploader.Payload must be non-nill");
  uploader.payload = &payload;
  ASSERT_TRUE(uploader.Upload(Context::Background()));
  EXPECT_EQ(uploader.Upload(Context::Background()).error().Message(),
            "the Uploader has been already used");
}

TEST_F(S3ClientTest, ACanceledMultipartUploadIsAbortedAndStoresNothing) {
  Client client(PeerConfig());
  // A payload that cancels the upload's context once the first parts are read.
  class CancelingPayload final : public Payload {
   public:
    CancelingPayload(std::shared_ptr<const Context> ctx) : ctx_(std::move(ctx)), inner_(30 << 20) {}
    Result<size_t> Read(char* buffer, size_t size) override {
      auto n = inner_.Read(buffer, size);
      if (n) read_ += *n;
      // With parts of 6 MiB, 14 MiB is past two full parts and inside the third, so the multipart
      // upload is under way while more than half of the 30 MiB is still unread.
      if (read_ > (size_t{14} << 20)) ctx_->Cancel();
      return n;
    }

   private:
    std::shared_ptr<const Context> ctx_;
    PatternPayload inner_;
    size_t read_ = 0;
  };
  auto ctx = Context::WithCancel(Context::Background());
  CancelingPayload payload(ctx);
  Uploader uploader;
  uploader.s3 = &client;
  uploader.payload = &payload;
  uploader.key = "canceled";
  auto put = uploader.Upload(ctx);
  ASSERT_FALSE(put);
  // The prefix shows that the failure came from the multipart path and not from a single PUT.
  EXPECT_TRUE(put.error().Message().starts_with("multipart ")) << put.error().Message();
  // Uses the background context, since a request on the canceled one would fail whether or not the
  // object exists.
  EXPECT_FALSE(client.HeadObject(Context::Background(), "canceled"));
  // The abort went out on a context of its own.
  EXPECT_NE(peer_->Stderr().find("DELETE /kd-test/canceled?uploadId="), std::string::npos)
      << peer_->Stderr();
}

TEST_F(S3ClientTest, ErrorDocumentsBecomeResponseErrors) {
  Client client(PeerConfig());
  auto missing = client.GetObject(Context::Background(), "nope");
  ASSERT_FALSE(missing);
  const ResponseError* error = AsResponseError(missing.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 404);
  EXPECT_EQ(error->code, "NoSuchKey");
  EXPECT_TRUE(missing.error().Message().starts_with("404 NoSuchKey: "))
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("\n(RAW: <?xml"), std::string::npos);

  // An answer to HEAD has no body, so there is no error document to take a code from and the
  // message falls back to the status and a general name. The PUT with the same wrong secret does
  // bring the document and its code.
  Client wrong(PeerConfig(true, "not-the-secret"));
  auto refused = wrong.HeadObject(Context::Background(), "nope");
  ASSERT_FALSE(refused);
  ASSERT_NE(AsResponseError(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(), "403 S3ResponseError");
  auto put = Put(wrong, "x", 10);
  ASSERT_FALSE(put);
  EXPECT_EQ(AsResponseError(put.error())->code, "SignatureDoesNotMatch");

  // A gateway in front of the store that answers with a page of its own.
  auth::test::ProviderServer gateway;
  // The page is not well-formed XML. The error must still carry the status and the raw body, with
  // the parser's complaint added at the end of the message.
  gateway.Serve("/kd-test/k", {502, "<html><body>Bad Gateway", "text/html"});
  Client behind({"kd-test", "us-east-1", gateway.URL(""), "k", "s", true});
  auto failed = behind.GetObject(Context::Background(), "k");
  ASSERT_FALSE(failed);
  ASSERT_NE(AsResponseError(failed.error()), nullptr);
  EXPECT_EQ(AsResponseError(failed.error())->raw, "<html><body>Bad Gateway");
  EXPECT_TRUE(failed.error().Message().starts_with(
      "502 S3ResponseError\n(RAW: <html><body>Bad Gateway)\nXML syntax error"))
      << failed.error().Message();
}

}  // namespace
}  // namespace kd::s3
