// The default middleware chain and the access middlewares, through the application's router in
// process: every request runs the real chain on a bootstrapped application.
#include "apis/middlewares.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "apis/cors.h"
#include "apis/gzip.h"
#include "apis/rate_limit.h"
#include "apis/router.h"
#include "apis/static.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "support/db_fixture.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace fs = std::filesystem;
using router::test::RecordingWriter;

// The fixture serves a small public directory, routes guarded by different access middlewares, and
// two saved accounts, so each test can send a request and look at the recorded answer. SetUp
// registers the routes and calls Build, which turns the router into handler_; Request then passes
// through that handler and returns the writer. Tests of the pure helpers (subdomain matching,
// redirect paths, URL masking) call them directly, and the RateLimiterTest cases use a limiter
// with hand-picked times, without an application. SetRateLimits changes the live settings after
// the mux is built, so the limiter has to read them per request.
class MiddlewaresTest : public test::MigratedAppFixture {
 protected:
  void SetUp() override {
    MigratedAppFixture::SetUp();
    public_dir_ = tmp_.Join("public");
    fs::create_directories(public_dir_ + "/docs");
    Write(public_dir_ + "/index.html", "<h1>home</h1>");
    Write(public_dir_ + "/docs/index.html", "docs");
    Write(public_dir_ + "/a.txt", "a");
    Write(tmp_.Join("secret.txt"), "secret");
    // The link sits inside the public directory but points to a file beside it, so its path looks
    // harmless and only resolving the link shows that it leaves the root.
    fs::create_symlink(tmp_.Join("secret.txt"), public_dir_ + "/escape.txt");

    router_ = NewRouter(*app_);
    CORSConfig cors;
    cors.AllowOrigins = {"https://app.example.com", "https://*.example.org", "http://*.test?"};
    router_->Bind(CORS(cors));
    router_->GET("/test/ok", [](core::RequestEvent& e) { return e.String(200, "ok"); });
    router_->GET("/test/crash",
                 [](core::RequestEvent&) -> Result<> { throw std::runtime_error("boom"); });
    router_->POST("/test/body", [](core::RequestEvent& e) -> Result<> {
      // The cap of 64 MiB is well above the limits under test, so a refusal comes from the body
      // limit and not from ReadAll. The read error has to be passed on as it is, because it
      // carries the 413 when the length was not known in advance.
      auto all = http::ReadAll(*e.Request->body, 64 << 20);
      if (!all) return Fail(all.error());
      return e.String(200, std::to_string(all->size()));
    });
    router_
        ->POST("/test/small",
               [](core::RequestEvent& e) -> Result<> {
                 auto all = http::ReadAll(*e.Request->body, 64 << 20);
                 if (!all) return Fail(all.error());
                 return e.String(200, std::to_string(all->size()));
               })
        .Bind(BodyLimit(10));
    // The handler reads e.auth without a check. It relies on RequireAuth ending guest requests
    // before they get here.
    router_->GET("/test/auth", [](core::RequestEvent& e) { return e.String(200, e.auth->Id); })
        .Bind(RequireAuth());
    router_->GET("/test/users", [](core::RequestEvent& e) { return e.String(200, "users"); })
        .Bind(RequireAuth({"users"}));
    router_->GET("/test/super", [](core::RequestEvent& e) { return e.String(200, "super"); })
        .Bind(RequireSuperuserAuth());
    // The {collection} segment is what the middleware compares with the collection of the
    // signed-in record, so the route needs a path parameter of that name.
    router_
        ->GET("/test/{collection}/same",
              [](core::RequestEvent& e) { return e.String(200, "same"); })
        .Bind(RequireSameCollectionContextAuth());
    router_->GET("/pub/{path...}", Static(http::DirFS(public_dir_), false));
    // With true, a path that matches no file gets the root index.html in place of a 404, as a
    // single-page application expects.
    router_->GET("/spa/{path...}", Static(http::DirFS(public_dir_), true));
    // The second number is the minimum length for compression: the 1-byte a.txt stays plain and
    // the 13-byte index.html is compressed. The config can be refused, hence the dereference.
    router_->GET("/zip/{path...}", Static(http::DirFS(public_dir_), false))
        .Bind(*GzipWithConfig({-1, 4}));

    auto users = *app_->FindCachedCollectionByNameOrId("users");
    user_ = core::NewRecord(users);
    user_->Load(boost::json::object{{"email", "u@x.com"}, {"password", "12345678"}});
    ASSERT_TRUE(app_->Save(user_));
    auto superusers = *app_->FindCachedCollectionByNameOrId("_superusers");
    superuser_ = core::NewRecord(superusers);
    superuser_->Load(boost::json::object{{"email", "s@x.com"}, {"password", "12345678"}});
    ASSERT_TRUE(app_->Save(superuser_));
    Build();
  }

  // Routes and middlewares must be registered before this call, since handler_ is made from the
  // router as it stands.
  void Build() { handler_ = *router_->BuildMux(); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  RecordingWriter Request(std::string method, std::string target,
                          std::vector<http::Headers::Field> headers = {}, std::string body = {}) {
    return router::test::Serve(handler_, std::move(method), std::move(target), std::move(body),
                               std::move(headers));
  }

  // The token is dereferenced unchecked, so the record must be an auth record that can have one,
  // like the two saved in SetUp.
  std::string Token(const core::RecordPtr& record) { return *record->NewAuthToken(); }

  // Works on a clone and swaps it in whole, so the settings object that the application already
  // handed out is not changed under its readers.
  void SetRateLimits(bool enabled, std::vector<core::RateLimitRule> rules) {
    auto settings = app_->Settings()->Clone();
    settings->RateLimits.Enabled = enabled;
    settings->RateLimits.Rules = std::move(rules);
    app_->SetSettings(settings);
  }

  std::string public_dir_;
  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
  core::RecordPtr user_, superuser_;
};

TEST_F(MiddlewaresTest, SecurityHeadersAndCrashRecovery) {
  auto ok = Request("GET", "/test/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(ok.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.header.Get("X-Frame-Options"), "SAMEORIGIN");

  // The exception must end in the general JSON error. Its own text, "boom", must not reach the
  // client, which is why the whole body is compared.
  auto crash = Request("GET", "/test/crash");
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your "
            "request.\",\"status\":500}\n");
  EXPECT_EQ(Request("GET", "/test/ok").status, 200);  // still serving
}

TEST_F(MiddlewaresTest, Cors) {
  struct Case {
    std::string method, origin;
    int status;
    std::string allow_origin;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "https://app.example.com", 204, "https://app.example.com"},
      {"GET", "https://app.example.com", 200, "https://app.example.com"},
      {"GET", "https://a.b.example.org", 200, "https://a.b.example.org"},
      {"GET", "http://a.example.org", 200, ""},  // another scheme
      {"GET", "https://example.org.evil.com", 200, ""},
      {"GET", "http://x.test1", 200, "http://x.test1"},  // wildcard pattern
      {"OPTIONS", "https://evil.com", 204, ""},
      {"OPTIONS", "", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    std::vector<http::Headers::Field> headers = {{"Access-Control-Request-Headers", "x-a, x-b"}};
    // An empty origin in the table means that no Origin header is sent at all, not that an empty
    // one is.
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    auto w = Request(c.method, "/test/ok", headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), c.allow_origin);
    // Expected for refused and missing origins too: the answer depends on the header in every
    // case, and a cache must not hand one origin's answer to another.
    EXPECT_EQ(w.header.Get("Vary"), "Origin");
    // A refused preflight is still a 204; what makes the browser block it is the missing allow
    // headers. An accepted one repeats the requested header names.
    if (c.method == "OPTIONS" && !c.allow_origin.empty()) {
      EXPECT_EQ(w.header.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
      EXPECT_EQ(w.header.Get("Access-Control-Allow-Headers"), "x-a, x-b");
    }
  }
  EXPECT_TRUE(MatchSubdomain("https://a.example.com", "https://*.example.com"));
  EXPECT_TRUE(MatchSubdomain("https://example.com", "https://*.example.com"));  // "*": the rest
  // The dot after the "*" belongs to the pattern, so a name that merely ends in the same letters
  // does not match.
  EXPECT_FALSE(MatchSubdomain("https://aexample.com", "https://*.example.com"));
}

TEST_F(MiddlewaresTest, BodyLimits) {
  // 32 MiB is 33554432 bytes; this body has 33554433, the smallest size over the default limit.
  const std::string big((32 << 20) + 1, 'x');
  EXPECT_EQ(Request("POST", "/test/body", {}, big).status, 413);
  EXPECT_EQ(Request("POST", "/test/body", {}, std::string(1000, 'x')).body, "1000");
  // A route's own limit replaces the root one, also for bodies of unknown length.
  EXPECT_EQ(Request("POST", "/test/small", {}, "0123456789").body, "10");
  // Eleven bytes against a limit of ten, while the ten bytes above passed: the limit itself is
  // still allowed.
  auto declared = Request("POST", "/test/small", {}, "0123456789a");
  EXPECT_EQ(declared.status, 413);
  EXPECT_NE(declared.body.find("\"Request entity too large.\""), std::string::npos);

  RecordingWriter streamed;
  auto r = router::test::NewRequest("POST", "/test/small", "0123456789ab");
  // A length of -1 means unknown, so the limit cannot be applied up front and has to trip while
  // the handler reads the twelve bytes.
  r->content_length = -1;
  handler_(streamed, *r);
  EXPECT_EQ(streamed.status, 413);
}

TEST_F(MiddlewaresTest, AuthTokensAndAccessChecks) {
  const std::string user = Token(user_), super = Token(superuser_);
  // This token belongs to the same record and is properly signed, so the 401 below can only come
  // from its kind.
  const std::string file_token = *user_->NewFileToken();
  struct Case {
    std::string target, authorization;
    int status;
    std::string body = {};
  };
  // A 401 means that nobody is signed in, a 403 that somebody is but may not enter. The two
  // "/test/nope/same" rows show the order: authentication is checked before the collection is
  // compared. A superuser gets no free pass on a route that names "users".
  const std::vector<Case> cases = {
      {"/test/auth", "", 401},
      {"/test/auth", user, 200, user_->Id},
      {"/test/auth", "Bearer " + user, 200, user_->Id},
      {"/test/auth", "Bearer " + file_token, 401},  // only auth tokens authenticate
      {"/test/auth", "garbage", 401},
      {"/test/users", user, 200},
      {"/test/users", super, 403},
      {"/test/super", user, 403},
      {"/test/super", super, 200},
      {"/test/users/same", user, 200},
      {"/test/_superusers/same", user, 403},
      {"/test/nope/same", user, 403},
      {"/test/nope/same", "", 401},
  };
  for (const Case& c : cases) {
    // Twelve characters are enough to tell the rows apart without printing whole tokens.
    SCOPED_TRACE(c.target + " " + c.authorization.substr(0, 12));
    std::vector<http::Headers::Field> headers;
    if (!c.authorization.empty()) headers.push_back({"Authorization", c.authorization});
    auto w = Request("GET", c.target, headers);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
  }
  EXPECT_NE(Request("GET", "/test/nope/same", {{"Authorization", user}})
                .body.find("The request requires auth record from nope collection."),
            std::string::npos);
  EXPECT_NE(Request("GET", "/test/auth")
                .body.find("The request requires valid record authorization token."),
            std::string::npos);
}

TEST_F(MiddlewaresTest, StaticFiles) {
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  // Files have one address each: index.html and paths with a wrong trailing slash are redirected
  // to it. Encoded dots and slashes pass the router's path cleaning untouched, so those rows reach
  // the file handler, which has to refuse them by itself.
  const std::vector<Case> cases = {
      {"/pub/", 200, "<h1>home</h1>"},
      {"/pub/a.txt", 200, "a"},
      {"/pub/index.html", 301, "/pub/"},
      {"/pub/docs", 301, "/pub/docs/"},
      {"/pub/docs/", 200, "docs"},
      {"/pub/docs/index.html", 301, "/pub/docs/"},
      {"/pub/a.txt/", 301, "/pub/a.txt"},
      {"/pub/missing", 404, ""},
      // The router cleans the path first: the request is sent to the cleaned one.
      {"/pub/../secret.txt", 301, "/secret.txt"},
      {"/pub/%2e%2e/secret.txt", 404, ""},
      {"/pub/docs/..%2f..%2fsecret.txt", 404, ""},
      {"/pub/a.txt%00", 404, ""},
      {"/pub/escape.txt", 404, ""},  // a link that leads outside
      {"/spa/missing/page", 200, "<h1>home</h1>"},
      {"/spa/%2e%2e/secret.txt", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Request("GET", c.target);
    EXPECT_EQ(w.status, c.status) << w.body;
    // The third column is the Location of a redirect or the body of a 200. For a 404 it is unused
    // and the common message is checked.
    if (c.status == 301) {
      EXPECT_EQ(w.header.Get("Location"), c.body_or_location);
    } else if (c.status == 200) {
      EXPECT_EQ(w.body, c.body_or_location);
    } else {
      EXPECT_NE(w.body.find("File not found"), std::string::npos) << w.body;
    }
  }
  // Browsers take "//host" as another site, and treat a backslash like a slash. The leading run of
  // either is therefore reduced to one "/": "\\\\x/y" is two backslashes in the source and comes
  // out as "/x/y".
  const std::pair<std::string, std::string> targets[] = {
      {"//evil.example", "/evil.example"},
      {"/\\evil", "/evil"},
      {"\\\\x/y", "/x/y"},
      {"/ok", "/ok"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& [in, want] : targets) EXPECT_EQ(SafeRedirectPath(in), want) << in;
}

TEST_F(MiddlewaresTest, Gzip) {
  auto small = Request("GET", "/zip/a.txt", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(small.body, "a");  // below the minimum length
  EXPECT_EQ(small.header.Get("Content-Encoding"), "");
  auto big = Request("GET", "/zip/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.header.Get("Content-Encoding"), "gzip");
  // Stops the test on a short body, because the next two lines index it. They check the two bytes
  // that open every gzip stream.
  ASSERT_GE(big.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(big.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(big.body[1]), 0x8b);
  // Both middlewares add their own value. Gzip must append to the header, since overwriting it
  // would lose the Origin that CORS set.
  EXPECT_EQ(big.header.Values("Vary"),
            (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
  // Compression levels end at 9, so a level of 10 is refused when the middleware is made, not when
  // a request comes.
  EXPECT_FALSE(GzipWithConfig({10, 0}));
}

TEST_F(MiddlewaresTest, MaskedURLs) {
  // Names are compared whole and without regard to case: "CODE" is masked and "tokens" is not. The
  // rest of the URL keeps its order and spelling.
  const std::pair<std::string, std::string> cases[] = {
      {"/a?token=abc&x=1", "/a?token=***&x=1"},
      {"/a?x=1&CODE=zz", "/a?x=1&CODE=***"},
      {"/a?tokens=1", "/a?tokens=1"},
      {"/a", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskedURL(in), want);
}

TEST(RateLimiterTest, FixedWindows) {
  struct Case {
    std::vector<int64_t> times;
    std::vector<bool> allowed;
  };
  // The limiter allows 3 requests per 10 seconds. In the first row 0, 1 and 2 use up the window, 3
  // is refused and 10 opens a new one. In the last row the refusal at 109 does not push the window
  // on, so 110 passes.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 10}, {true, true, true, false, true}},
      {{0, 1, 2, 9, 11}, {true, true, true, false, true}},
      // Well below the limit: never refused.
      {{0, 9, 18, 27, 36}, {true, true, true, true, true}},
      {{100, 100, 100, 100, 109, 110}, {true, true, true, false, false, true}},
  };
  for (const Case& c : cases) {
    RateLimiter limiter(3, 10);
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(limiter.Consume("ip", c.times[i]), c.allowed[i]) << "request " << i;
    }
  }
  RateLimiter limiter(1, 10);
  EXPECT_TRUE(limiter.Consume("a", 0));
  EXPECT_TRUE(limiter.Consume("b", 1000));
  // Client "a" was seen at 0, so its window ends at 10 and it may be dropped once the keep time
  // after that has passed. At exactly that second it stays; one second later it goes, while "b"
  // remains.
  limiter.Cleanup(10 + kRateLimitKeepSeconds);
  EXPECT_EQ(limiter.Clients(), 2u);
  limiter.Cleanup(11 + kRateLimitKeepSeconds);
  EXPECT_EQ(limiter.Clients(), 1u);
}

// The shared key gets 8 * 500 = 4000 attempts and must let exactly 1000 through, so checking and
// counting have to be one step. The own keys get 500 each, below the limit, and lose none. The
// time is fixed at 5 so that no new window opens.
TEST(RateLimiterTest, ConcurrentClientsGetExactCounts) {
  RateLimiter limiter(1000, 60);
  std::atomic<int> allowed_shared = 0, allowed_own = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes its variable while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (limiter.Consume("shared", 5)) ++allowed_shared;
        if (limiter.Consume("own" + std::to_string(t), 5)) ++allowed_own;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed_shared, 1000);
  EXPECT_EQ(allowed_own, 8 * 500);
}

TEST_F(MiddlewaresTest, RateLimitRules) {
  // Each rule reads: label, audience, seconds, requests. The first allows 2 requests in 60 seconds
  // to paths under "/test/".
  SetRateLimits(
      true, {{"/test/", "", 60, 2}, {"GET /test/ok", "", 60, 3}, {"/test/auth", "@guest", 60, 1}});
  // The exact label comes first.
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Request("GET", "/test/ok").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429}));
  EXPECT_NE(Request("GET", "/test/ok").body.find("Too Many Requests."), std::string::npos);
  // A guest rule limits guests; authenticated records fall to the "/test/" prefix rule.
  EXPECT_EQ(Request("GET", "/test/auth").status, 401);
  // The 401 already used the guest's single request, so limits are applied before the route's own
  // access check.
  EXPECT_EQ(Request("GET", "/test/auth").status, 429);
  statuses.clear();
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(Request("GET", "/test/auth", {{"Authorization", Token(user_)}}).status);
  }
  // The prefix rule still had both its requests for this record: the calls counted by the more
  // specific rules above were not charged to it.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
  // Superusers are never limited.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request("GET", "/test/ok", {{"Authorization", Token(superuser_)}}).status, 200);
  }
  // Turning limits off stops them at once.
  SetRateLimits(false, {{"GET /test/ok", "", 60, 1}});
  // The guest had used up this label before, so a 200 here means that the old counts no longer
  // matter.
  EXPECT_EQ(Request("GET", "/test/ok").status, 200);
}

}  // namespace
}  // namespace kd::apis
