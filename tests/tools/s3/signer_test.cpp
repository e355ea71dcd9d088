// Signed requests against a real S3-compatible server (npm s3rver behind a signature check,
// started by the test on loopback): keys and queries that need encoding, a port in the host,
// header values with runs of blanks, and a wrong secret refused.
#include "tools/s3/signer.h"

#include <gtest/gtest.h>

#include "support/s3_peer.h"
#include "tools/http/client.h"

namespace kd::s3 {
namespace {

// Signature Version 4 wants upper-case hex and "%20" for a blank, never '+'. A query value has its
// slashes encoded too, while a path keeps them, along with its dot segments.
TEST(S3EncodingTest, OnlyUnreservedBytesStayAsTheyAre) {
  EXPECT_EQ(EncodeQueryValue("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(EncodeQueryValue("a b+c/d=é"), "a%20b%2Bc%2Fd%3D%C3%A9");
  EXPECT_EQ(EncodePath("/kd-test/a b/../ü.txt"), "/kd-test/a%20b/../%C3%BC.txt");
  EXPECT_EQ(EncodePath(""), "");
}

class S3SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KD_SKIP_WITHOUT_S3_PEER();
    peer_ = std::make_unique<test::S3Peer>();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
  }

  // Sign adds its headers to the local copy of the list, and the same URL and list are then sent,
  // since a change after signing would break the signature. A refusal by the server still counts
  // as an answer, so callers check the status and not only the result.
  Result<http::IncomingAnswer> Send(const std::string& method, const std::string& path_and_query,
                                    std::string body = "",
                                    std::string secret = test::S3Peer::kSecret,
                                    HeaderList headers = {}) {
    const std::string url = peer_->Endpoint() + path_and_query;
    Credentials credentials{test::S3Peer::kAccessKey, secret, "us-east-1"};
    if (auto r = Sign(credentials, method, url, headers); !r) return Fail(r.error());
    http::OutgoingRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.body = std::move(body);
    return http::Send(Context::Background(), request);
  }

  std::unique_ptr<test::S3Peer> peer_;
};

TEST_F(S3SignerTest, SignedRequestsReachTheObjectsTheirEncodedKeysName) {
  const std::string key = "/kd-test/" + EncodePath("dir one/ü+x (1).txt");
  // The blanks around and inside the note are trimmed and collapsed in the signed form, so the
  // signer must do the same as the peer.
  auto put = Send("PUT", key, "hello", test::S3Peer::kSecret,
                  {{"Content-Type", "text/plain"}, {"x-amz-meta-note", "  two   blanks "}});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->status, 200) << put->body;

  auto get = Send("GET", key);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200) << get->body;
  EXPECT_EQ(get->body, "hello");

  // The parameters are deliberately usable out of order: signing sorts them by name, which puts
  // max-keys before prefix.
  auto list =
      Send("GET", "/kd-test?list-type=2&prefix=" + EncodeQueryValue("dir one/") + "&max-keys=10");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
  EXPECT_NE(list->body.find("<Key>dir one/ü+x (1).txt</Key>"), std::string::npos) << list->body;

  auto removed = Send("DELETE", key);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204) << removed->body;
  EXPECT_EQ(Send("GET", key)->status, 404);
}

TEST_F(S3SignerTest, AWrongSecretIsRefused) {
  auto put = Send("PUT", "/kd-test/x.txt", "hello", "not-the-secret");
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->status, 403);
  EXPECT_NE(put->body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << put->body;
  // Asks with the right secret, so the 404 means that the refused PUT stored nothing.
  EXPECT_EQ(Send("GET", "/kd-test/x.txt")->status, 404);
}

}  // namespace
}  // namespace kd::s3
