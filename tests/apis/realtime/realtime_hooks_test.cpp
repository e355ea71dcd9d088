// The realtime hooks in process: the application's router behind a real HTTP server on
// loopback, on the seeded data of crud_fixture.h.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>

#include "apis/realtime.h"
#include "apis/router.h"
#include "support/crud_fixture.h"
#include "support/raw_client.h"
#include "support/test_support.h"
#include "tools/http/server.h"
#include "tools/subscriptions/subscriptions.h"

namespace kd::apis {
namespace {

// Each test binds its hooks on app_ first and calls Start afterwards, so the router and the server
// are built with the hooks in place.
class RealtimeHooksTest : public test::SeededAppTest<test::CrudData> {
 protected:
  // The server stops before the base fixture takes the app down, because its handlers use that
  // app. server_ is still null when a test ends before Start has built it.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    SeededAppTest::TearDown();
  }

  // Port 0 lets the system pick a free port, and address_ keeps the address that Listen reports,
  // which the clients connect to. A failed ASSERT in here leaves Start alone and not the test that
  // called it.
  void Start() {
    router_ = NewRouter(*app_);
    auto mux = router_->BuildMux();
    ASSERT_TRUE(mux);
    server_ = std::make_unique<http::Server>(*mux);
    auto address = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(address);
    address_ = *address;
    server_->Start();
  }

  std::shared_ptr<AppRouter> router_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

TEST_F(RealtimeHooksTest, HooksSetTheIdleTimeoutAndShapeTheMessages) {
  app_->OnRealtimeConnectRequest().BindFunc([](core::RealtimeConnectRequestEvent& e) -> Result<> {
    e.idle_timeout = std::chrono::milliseconds(300);
    return e.Next();
  });
  app_->OnRealtimeMessageSend().BindFunc([](core::RealtimeMessageEvent& e) -> Result<> {
    e.message->Data += " (seen)";
    return e.Next();
  });
  Start();

  test::RawClient client(address_);
  client.Send("GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing but KD_CONNECT comes, so the idle timeout ends the stream.
  auto answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.Header("X-Accel-Buffering"), "no");
  EXPECT_NE(answer.body.find("event:KD_CONNECT\ndata:{\"clientId\":\""), std::string::npos);
  // The hook appends to Data behind the finished JSON, so the suffix stands after the closing
  // brace and before the blank line that ends the event.
  EXPECT_TRUE(answer.body.ends_with("\"} (seen)\n\n")) << answer.body;
  EXPECT_TRUE(test::WaitFor([&] { return RealtimeBroker(*app_)->TotalClients() == 0; }));
}

TEST_F(RealtimeHooksTest, ClientsLeaveTheRegistryWithTheirConnection) {
  // Atomic because the hook runs on the server's side while the test's own thread reads the count.
  std::atomic<int> subscribed{0};
  app_->OnRealtimeSubscribeRequest().BindFunc(
      [&](core::RealtimeSubscribeRequestEvent& e) -> Result<> {
        // The refusal returns before the count goes up, so one request for audit and one for posts
        // leave subscribed at 1.
        if (e.subscriptions.size() == 1 && e.subscriptions[0] == "audit") {
          return Fail(e.ForbiddenError("No audit."));
        }
        ++subscribed;
        return e.Next();
      });
  Start();
  auto client = std::make_unique<test::RawClient>(address_);
  client->Send("GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::WaitFor([&] { return RealtimeBroker(*app_)->TotalClients() == 1; }));
  // The handle is copied out of the registry because the checks at the end use the client after
  // its entry is gone. The wait above ensures that begin() has an entry to give.
  auto registered = RealtimeBroker(*app_)->Clients().begin()->second;
  auto subscribe = [&](const std::string& topic) {
    return test::Fetch(address_, "POST", "/api/realtime", "Content-Type: application/json\r\n",
                       "{\"clientId\":\"" + registered->Id() + "\",\"subscriptions\":[\"" + topic +
                           "\"]}");
  };
  EXPECT_EQ(subscribe("audit").status, 403);
  EXPECT_EQ(subscribe("posts").status, 204);
  EXPECT_EQ(subscribed.load(), 1);
  EXPECT_TRUE(registered->HasSubscription("posts"));

  client.reset();  // the client goes away
  EXPECT_TRUE(test::WaitFor([&] { return RealtimeBroker(*app_)->TotalClients() == 0; }));
  EXPECT_TRUE(registered->IsDiscarded());
}

}  // namespace
}  // namespace kd::apis
