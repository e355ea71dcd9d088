// Outgoing requests against a server on loopback: what reaches the server, the body cap, the
// schemes, and proxies of the environment being ignored.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/auth/provider_server.h"
#include "tools/http/client.h"

namespace kd::http {
namespace {

// googletest builds a new fixture for each test, so answers and recorded requests do not carry
// over from one test to the next.
class HTTPClientTest : public ::testing::Test {
 protected:
  auth::test::ProviderServer server_;
};

TEST_F(HTTPClientTest, SendsTheRequestAndReadsAnyAnswer) {
  server_.Serve("/things", {418, "teapot"});
  // A 307 obliges the client to repeat the method and the body, unlike a 302, after which many
  // clients switch to GET.
  server_.Serve("/to-things", {307, "", "text/plain", {}, "/things?a=1"});
  OutgoingRequest request;
  request.method = "PATCH";
  request.url = server_.URL("/to-things");
  // The second value holds a line break. Written out as it is, it would end its header and start a
  // new one, so the server must not see X-Injected.
  request.headers = {{"X-One", "1"}, {"X-Broken", "a\r\nX-Injected: yes"}};
  request.body = "payload";
  auto answer = Send(Context::Background(), request);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "teapot");
  const auto received = server_.Received();
  // The redirect is followed with the same request.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].method, "PATCH");
  EXPECT_EQ(received[1].target, "/things?a=1");
  EXPECT_EQ(received[1].body, "payload");
  EXPECT_EQ(received[1].header.Get("X-One"), "1");
  EXPECT_FALSE(received[1].header.Has("X-Injected"));
}

TEST_F(HTTPClientTest, RefusesWhatItMayNotFetch) {
  // One byte above the cap: 5 << 20 is 5242880, and the body has 5242881 bytes.
  server_.Serve("/big", {200, std::string((5 << 20) + 1, 'b')});
  server_.Serve("/kilobyte", {200, std::string(1024, 'k')});
  server_.Serve("/to-ftp", {302, "", "text/plain", {}, "ftp://127.0.0.1/x"});
  struct Case {
    std::string url;
    size_t cap;
    std::string error;
  };
  // The 1024-byte body against a cap of 1000 shows that the limit comes from the request. For the
  // redirect to ftp the first address is allowed and only the second is not, so the expected text
  // is just the start of the error, with the address first asked for.
  const std::vector<Case> cases = {
      {server_.URL("/big"), 5 << 20, "the answer is larger than 5242880 bytes"},
      {server_.URL("/kilobyte"), 1000, "the answer is larger than 1000 bytes"},
      {"ftp://127.0.0.1/x", 5 << 20, "only http and https urls are allowed"},
      {server_.URL("/to-ftp"), 5 << 20, "GET " + server_.URL("/to-ftp")},
      {"file:///etc/passwd", 5 << 20, "only http and https urls are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OutgoingRequest request;
    request.url = c.url;
    request.max_body_bytes = c.cap;
    auto answer = Send(Context::Background(), request);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().Message().find(c.error), std::string::npos)
        << answer.error().Message();
  }
}

TEST_F(HTTPClientTest, IgnoresProxiesOfTheEnvironment) {
  server_.Serve("/direct", {200, "reached"});
  // A proxy that does not exist: the request fails if it is used.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  OutgoingRequest request;
  request.url = server_.URL("/direct");
  auto answer = Send(Context::Background(), request);
  // The variables belong to the whole process, and a failed ASSERT leaves the test at once, so
  // they are removed before the first check.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->body, "reached");
}

}  // namespace
}  // namespace kd::http
