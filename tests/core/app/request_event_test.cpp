/*
 * Exercises the event that an action receives: the request info it builds from query, headers,
 * body and auth, and the client address it derives from the proxy settings. A small holder builds
 * a test request, makes its body rereadable and points the event at it and at a recording writer.
 * The tests then change the event or the app's settings and read the result back through the
 * event.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "migrations/migrations.h"
#include "support/db_fixture.h"
#include "tools/router/rereadable_body.h"
#include "tools/router/router_test_support.h"

namespace kd::core {
namespace {

class RequestEventTest : public test::MigratedAppFixture {
 protected:
  // An event over a request, as the application's router hands it to an action.
  struct Request {
    Request(App app, std::string target, std::string body,
            std::vector<http::Headers::Field> headers)
        : event(std::move(app)) {
      request =
          router::test::NewRequest("POST", std::move(target), std::move(body), std::move(headers));
      // RequestInfo reads the body and the handler's BindBody reads it again later, so the plain
      // body is wrapped to serve both.
      request->body = std::make_unique<router::RereadableBody>(std::move(request->body));
      event.Request = request.get();
      event.Response = &writer;
    }
    // The event points at the request and the writer, so both are declared before it and are
    // destroyed after it.
    std::unique_ptr<http::Request> request;
    router::test::RecordingWriter writer;
    RequestEvent event;
  };

  // The record is new and unsaved; belonging to the _superusers collection is enough for
  // HasSuperuserAuth.
  RecordPtr Superuser() {
    auto superusers = app_->FindCachedCollectionByNameOrId("_superusers");
    EXPECT_TRUE(superusers);
    return NewRecord(*superusers);
  }
};

TEST_F(RequestEventTest, RequestInfoIsBuiltOnceAndRefreshed) {
  Request r(*app_, "/x?a=1&a=2&b=", R"({"title":"t"})",
            {{"Content-Type", "application/json"},
             {"user-agent", "first"},
             {"User-Agent", "second"},
             {"X-Custom-Thing", "v"}});
  auto info = r.event.RequestInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)->Method, "POST");
  EXPECT_EQ((*info)->Context, "default");
  // A repeated query key keeps its first value, so a=1&a=2 gives "1", and "b=" stays as an empty
  // string.
  EXPECT_EQ((*info)->Query, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  // Names are lower-cased and dashes become underscores, so user-agent and User-Agent meet in one
  // key, where the first value wins.
  EXPECT_EQ(
      (*info)->Headers,
      (std::map<std::string, std::string>{
          {"content_type", "application/json"}, {"user_agent", "first"}, {"x_custom_thing", "v"}}));
  EXPECT_EQ(boost::json::serialize((*info)->Body), R"({"title":"t"})");
  EXPECT_FALSE((*info)->Auth);
  EXPECT_FALSE(r.event.HasSuperuserAuth());

  // A later sign-in and a context change show in the cached info.
  r.event.auth = Superuser();
  r.event.Set("infoContext", std::string("oauth2"));
  auto again = r.event.RequestInfo();
  ASSERT_TRUE(again);
  // The same pointer shows that the cached object was updated in place rather than built again.
  EXPECT_EQ(again->get(), info->get());
  EXPECT_EQ((*again)->Context, "oauth2");
  EXPECT_TRUE((*again)->HasSuperuserAuth());
  EXPECT_TRUE(r.event.HasSuperuserAuth());

  // The handler can still bind the body itself.
  boost::json::object body;
  ASSERT_TRUE(r.event.BindBody(body));
  EXPECT_EQ(boost::json::serialize(body), R"({"title":"t"})");

  // The clone has its own body and its own auth record, so changing it leaves the cached info
  // alone.
  RequestInfo copy = (*again)->Clone();
  copy.Body["title"] = "changed";
  EXPECT_EQ(boost::json::serialize((*again)->Body), R"({"title":"t"})");
  ASSERT_TRUE(copy.Auth);
  EXPECT_NE(copy.Auth.get(), (*again)->Auth.get());
  EXPECT_TRUE(copy.HasSuperuserAuth());
}

TEST_F(RequestEventTest, BodyErrorIsReturnedAndNothingCached) {
  Request r(*app_, "/x", "{broken", {{"Content-Type", "application/json"}});
  EXPECT_FALSE(r.event.RequestInfo());
  // The second call must fail too: a half-built info kept from the first one would come back here
  // as a success.
  EXPECT_FALSE(r.event.RequestInfo());
}

TEST_F(RequestEventTest, RealIPFollowsTheTrustedProxySettings) {
  struct Case {
    std::string name;
    std::vector<std::string> headers, ips;
    std::string remote, want;
  };
  const std::vector<Case> cases = {
      {"no trusted headers", {}, {}, "127.0.0.1:9", "127.0.0.1"},
      {"loopback proxy by default", {"X-Forwarded-For"}, {}, "127.0.0.1:9", "1.1.1.1"},
      {"public peer is no proxy by default",
       {"X-Forwarded-For"},
       {},
       "198.51.100.1:9",
       "198.51.100.1"},
      {"configured proxy", {"X-Forwarded-For"}, {"198.51.100.0/24"}, "198.51.100.1:9", "1.1.1.1"},
      {"configured list replaces the default",
       {"X-Forwarded-For"},
       {"198.51.100.0/24"},
       "127.0.0.1:9",
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Each case edits a clone and installs it, overwriting both lists, so nothing carries over
    // from the case before.
    auto settings = app_->Settings()->Clone();
    settings->TrustedProxy.Headers = c.headers;
    settings->TrustedProxy.IPs = c.ips;
    app_->SetSettings(settings);
    Request r(*app_, "/x", "", {{"X-Forwarded-For", "1.1.1.1"}});
    r.request->remote_addr = c.remote;
    EXPECT_EQ(r.event.RealIP(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kd::core
