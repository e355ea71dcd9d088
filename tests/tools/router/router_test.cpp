/*
 * Tests the router from registration to the written answer. Routes, groups and middlewares are
 * collected first, BuildMux turns them into a handler or reports a bad pattern, and Serve runs one
 * request through that handler and returns what was recorded. The tests follow a request through
 * route choice, the middleware chain, the action and the conversion of a returned error into a
 * JSON answer. The rest covers the event's response methods, its store, file serving and cookies.
 * TestFactory supplies the event for a request, and one test brings its own factory to watch the
 * cleanup.
 */
#include "tools/router/router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>

#include "support/test_support.h"
#include "tools/http/fs.h"
#include "tools/router/api_error.h"
#include "tools/router/router_test_support.h"
#include "tools/validation/validation.h"

namespace kd::router {
namespace {

using test::Serve;
using test::TestEvent;
using test::TestFactory;

// Makes an action that answers with the text and the path values, such as "record collection=posts
// id=abc", so a body tells both which route was chosen and what its wildcards matched. The text is
// captured by value because the action outlives this call.
ActionFunc<TestEvent> Say(std::string text) {
  return [text](TestEvent& e) -> Result<> {
    std::string out = text;
    for (const auto& [name, value] : e.Request->PathValues()) out += " " + name + "=" + value;
    return e.String(200, out);
  };
}

// JSON answers end with a line break, which is part of the compared body.
constexpr char kNotFoundBody[] =
    "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n";

// Registers overlapping patterns and checks which one answers. A literal segment wins over a
// wildcard, and a route with a method wins over one without.
TEST(RouterTest, MatchesTheMostSpecificRoute) {
  Router<TestEvent> router(TestFactory());
  router.GET("/a/b", Say("get-ab"));
  router.Any("/a/b", Say("any-ab"));
  router.GET("/a/{x}", Say("get-ax"));
  router.POST("/a/{x}", Say("post-ax"));
  router.GET("/files/{path...}", Say("files"));
  router.GET("/static/", Say("static"));
  // Prefixes of nested groups are joined, and wildcards in a prefix work like those in the route:
  // the full path is /api/collections/{collection}/records/{id}.
  router.Group("/api").Group("/collections/{collection}/records").GET("/{id}", Say("record"));
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler) << handler.error().Message();

  struct Case {
    std::string method, target;
    int status;
    std::string body;  // or the Location of a redirect
  };
  // PUT /a/c matches a path but no method and gives 404, not 405. A single wildcard does not match
  // an empty segment, so ".../records/" is not found, whereas "{path...}" does and answers
  // "/files/" with an empty path. Paths with ".", ".." or a doubled slash are redirected to their
  // clean form, and a redirect keeps the query.
  const std::vector<Case> cases = {
      {"GET", "/a/b", 200, "get-ab"},
      {"POST", "/a/b", 200, "any-ab"},  // a method-less route of the same path
      {"HEAD", "/a/b", 200, "get-ab"},  // GET serves HEAD
      {"PUT", "/a/c", 404, kNotFoundBody},
      {"POST", "/a/c", 200, "post-ax x=c"},
      {"GET", "/a/c%2Fd", 200, "get-ax x=c/d"},  // decoded per segment, stays one segment
      {"GET", "/a/%62", 200, "get-ab"},          // literals compare with the decoded segment
      {"GET", "/files/", 200, "files path="},
      {"GET", "/files/x/y%20z", 200, "files path=x/y z"},
      {"GET", "/files", 301, "/files/"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/static?q=1", 301, "/static/?q=1"},
      {"GET", "/static/deep/x", 200, "static"},
      {"GET", "/a/./b", 301, "/a/b"},
      {"GET", "//a/b", 301, "/a/b"},
      {"GET", "/a/x/../b", 301, "/a/b"},
      {"GET", "/api/collections/posts/records/abc", 200, "record collection=posts id=abc"},
      {"GET", "/api/collections/posts/records/", 404, kNotFoundBody},
      {"GET", "/nothing/here", 404, kNotFoundBody},
      {"GET", "/", 404, kNotFoundBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = Serve(*handler, c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header.Get("Location"), c.body);
    } else {
      EXPECT_EQ(w.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    }
  }
}

// A route for the root path takes the place of the built-in 404 answer. GET alone covers just its
// own method, so HasRoute with an empty method stays false until Any is registered; DELETE is then
// answered by that one.
TEST(RouterTest, OwnRootRouteReplacesTheFallback) {
  Router<TestEvent> router(TestFactory());
  router.GET("/{path...}", Say("mine"));
  EXPECT_TRUE(router.HasRoute("GET", "/"));
  EXPECT_FALSE(router.HasRoute("", "/"));
  router.Any("/{rest...}", Say("any"));
  EXPECT_TRUE(router.HasRoute("", "/"));
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  EXPECT_EQ(Serve(*handler, "GET", "/x").body, "mine path=x");
  EXPECT_EQ(Serve(*handler, "DELETE", "/x").body, "any rest=x");
}

// The method is compared without regard to case. An empty method asks for a route made with Any,
// and the two kinds do not stand in for each other: GET is not found on "/files/". The name of a
// trailing "{path...}" does not count, so "/files/" finds it.
TEST(RouterTest, HasRoute) {
  Router<TestEvent> router(TestFactory());
  router.Group("/api").GET("/items/{id}", Say(""));
  router.Group("/files").Any("/{path...}", Say(""));
  struct Case {
    std::string method, path;
    bool found;
  } cases[] = {
      {"GET", "/api/items/{id}", true},   {"get", "/api/items/{id}", true},
      {"POST", "/api/items/{id}", false}, {"", "/api/items/{id}", false},
      {"", "/files/{path...}", true},     {"", "/files/", true},
      {"GET", "/files/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.HasRoute(c.method, c.path), c.found) << c.method << " " << c.path;
  }
}

// Registering a pattern reports nothing, so the mistake surfaces in BuildMux. The patterns have an
// unclosed wildcard, a "..." wildcard before the end, an empty segment, a name that starts with a
// digit and a name used twice. The second part registers one method and path twice.
TEST(RouterTest, BadPatternFailsTheBuild) {
  for (const char* path : {"/a/{x", "/a/{x...}/b", "/a//b", "/a/{1x}", "/a/{x}/{x}"}) {
    Router<TestEvent> router(TestFactory());
    router.GET(path, Say(""));
    EXPECT_FALSE(router.BuildMux()) << path;
  }
  Router<TestEvent> router(TestFactory());
  router.GET("/same", Say(""));
  router.GET("/same", Say(""));
  EXPECT_FALSE(router.BuildMux());
}

// Makes a middleware that records its label and passes the request on. The label is separate from
// the id so that handlers without an id, or several with the same id, can be told apart in the
// trace.
hook::Handler<TestEvent> Mark(std::string id, int priority, std::string label = {}) {
  if (label.empty()) label = id;
  return {[label](TestEvent& e) -> Result<> {
            e.trace->push_back(label);
            return e.Next();
          },
          id, priority};
}

// A lower priority runs earlier, and equal priorities keep the order of binding. So "early" at
// -1040 comes before "late" at -990 although it is bound second, and the three at 0 follow as
// anon-a, anon-b, auth.
TEST(RouterTest, MiddlewaresByPriorityAndUnbindById) {
  std::vector<std::string> trace;
  Router<TestEvent> router(TestFactory(&trace));
  router.Bind(Mark("late", -990), Mark("early", -1040), Mark("", 0, "anon-a"),
              Mark("", 0, "anon-b"), Mark("auth", 0));
  auto& plain = router.Group("/plain");
  plain.GET("/x", Say("x"));
  auto& open = router.Group("/open");
  // The empty id removes nothing: the two handlers bound without an id still run on these routes.
  open.Unbind("auth", "");
  open.GET("/x", Say("x"));
  // Binding an id again below the group that excluded it brings it back for that subgroup. The
  // next line does the same for a single route. The handlers that run are the new ones, as their
  // labels show.
  open.Group("/again").Bind(Mark("auth", 5, "auth-again")).GET("/x", Say("x"));
  open.GET("/route", Say("x")).Bind(Mark("auth", 1, "auth-route"));
  open.GET("/later", Say("x"));  // added after the unbind: still excluded
  router.GET("/excluded", Say("x")).Unbind("early");
  router.Group("/replaced").Bind(Mark("late", -2000, "late-replaced")).GET("/x", Say("x"));
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);

  struct Case {
    std::string target;
    std::vector<std::string> trace;
  } cases[] = {
      {"/plain/x", {"early", "late", "anon-a", "anon-b", "auth"}},
      {"/open/x", {"early", "late", "anon-a", "anon-b"}},
      {"/open/again/x", {"early", "late", "anon-a", "anon-b", "auth-again"}},
      {"/open/route", {"early", "late", "anon-a", "anon-b", "auth-route"}},
      {"/open/later", {"early", "late", "anon-a", "anon-b"}},
      {"/excluded", {"late", "anon-a", "anon-b", "auth"}},
      // The inner binding takes the outer one's place in the chain, with its own priority.
      {"/replaced/x", {"late-replaced", "early", "anon-a", "anon-b", "auth"}},
      {"/missing", {"early", "late", "anon-a", "anon-b", "auth"}},
  };
  for (const auto& c : cases) {
    // The events write into one shared vector, so it has to be emptied before the next request.
    trace.clear();
    Serve(*handler, "GET", c.target);
    EXPECT_EQ(trace, c.trace) << c.target;
  }
}

// A middleware that answers and returns without calling Next keeps the action from running, and
// its answer stands.
TEST(RouterTest, MiddlewareThatDoesNotCallNextEndsTheChain) {
  Router<TestEvent> router(TestFactory());
  router.BindFunc([](TestEvent& e) { return e.String(403, "stop"); });
  bool reached = false;
  router.GET("/x", [&](TestEvent&) -> Result<> {
    reached = true;
    return {};
  });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  auto w = Serve(*handler, "GET", "/x");
  EXPECT_EQ(w.status, 403);
  EXPECT_FALSE(reached);
}

// An error returned by an action is written as a JSON object with data, message and status, unless
// an answer has already been written.
TEST(RouterTest, ErrorsBecomeTheJSONErrorFormOnce) {
  validation::Errors errors;
  errors.entries.emplace("email", validation::NotAnEmail());
  // The "{{.min}}" in the message is filled from the parameters, which gives "Must be at least 5."
  // in the answer, with a full stop added.
  errors.entries.emplace(
      "age", validation::FieldError("validation_min", "Must be at least {{.min}}", {{"min", "5"}}));
  // The wrap puts a layer over the validation errors, so the rows using it show that they are
  // found beneath it and fill "data".
  const kd::Error invalid = errors.ToError().Wrap("validate");

  struct Case {
    std::string name;
    std::function<Result<>(TestEvent&)> action;
    int status;
    std::string body;
  };
  // The text of a plain error is left out of the answer: "secret detail" becomes the general
  // sentence with status 400. Missing rows and missing files map to 404 even when wrapped. A
  // message given to Error is trimmed, capitalised and closed with a full stop, so "  short and
  // stout" turns into "Short and stout.".
  const std::vector<Case> cases = {
      {"plain error", [](TestEvent&) { return Fail("secret detail"); }, 400,
       R"({"data":{},"message":"Something went wrong while processing your request.","status":400})"},
      {"no rows", [](TestEvent&) { return Fail(ErrNoRows().Wrap("find")); }, 404,
       R"({"data":{},"message":"The requested resource wasn't found.","status":404})"},
      {"not exist", [](TestEvent&) { return Fail(ErrNotExist()); }, 404,
       R"({"data":{},"message":"The requested resource wasn't found.","status":404})"},
      {"wrapped validation errors", [&](TestEvent&) { return Fail(invalid); }, 400,
       R"({"data":{"age":{"code":"validation_min","message":"Must be at least 5.","params":{"min":"5"}},)"
       R"("email":{"code":"validation_is_email","message":"Must be a valid email address."}},)"
       R"("message":"Something went wrong while processing your request.","status":400})"},
      {"api error keeps its status and sentence",
       [&](TestEvent& e) { return Fail(e.Error(418, "  short and stout", invalid)); }, 418,
       R"({"data":{"age":{"code":"validation_min","message":"Must be at least 5.","params":{"min":"5"}},)"
       R"("email":{"code":"validation_is_email","message":"Must be a valid email address."}},)"
       R"("message":"Short and stout.","status":418})"},
      {"empty message takes the reason phrase", [](TestEvent& e) { return Fail(e.Error(409, "")); },
       409, R"({"data":{},"message":"Conflict.","status":409})"},
      {"standard messages", [](TestEvent& e) { return Fail(e.ForbiddenError()); }, 403,
       R"({"data":{},"message":"You are not allowed to perform this request.","status":403})"},
      {"written answer is not written twice",
       [](TestEvent& e) -> Result<> {
         (void)e.String(202, "done");
         // Comes after the 202 has gone out, so this failure must not add a second status or body.
         return Fail("late failure");
       },
       202, "done"},
      {"redirect with a non-redirect status",
       [](TestEvent& e) { return e.Redirect(200, "/elsewhere"); }, 500,
       R"({"data":{},"message":"Invalid redirect status code.","status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router<TestEvent> router(TestFactory());
    router.GET("/x", c.action);
    auto handler = router.BuildMux();
    ASSERT_TRUE(handler);
    auto w = Serve(*handler, "GET", "/x");
    EXPECT_EQ(w.status, c.status);
    // Catches an error answer written on top of one already sent, which the status alone might not
    // show.
    EXPECT_EQ(w.header_writes, 1);
    EXPECT_EQ(w.body, c.status == 202 ? c.body : c.body + "\n");
    // Aimed at the redirect row: a refused status must not leave a target behind in the headers.
    EXPECT_FALSE(w.header.Has("Location"));
    // The HEAD request runs through the GET route and must end with the same status, while an
    // error answer sends no body.
    auto head = Serve(*handler, "HEAD", "/x");
    EXPECT_EQ(head.status, c.status);
    if (c.status != 202) {
      EXPECT_EQ(head.body, "");
    }
  }
}

// An API error shows the client a fixed sentence and still answers Is for the error it was made
// from. Converting a plain error gives status 400 and keeps the original in Raw, where its text
// remains available.
TEST(RouterTest, ApiErrorKeepsItsRawErrorForComparisons) {
  kd::Error api = NewNotFoundError("", ErrNoRows());
  EXPECT_TRUE(api.Is(ErrNoRows()));
  EXPECT_EQ(api.Message(), "The requested resource wasn't found.");
  EXPECT_FALSE(NewBadRequestError("x").Is(ErrNoRows()));
  const ApiError converted = ToApiError(Fail("x").error());
  EXPECT_EQ(converted.Status, 400);
  ASSERT_TRUE(converted.Raw);
  EXPECT_EQ(converted.Raw->Message(), "x");
}

// Runs the response methods through a built router and compares status, content type and body.
TEST(RouterTest, ResponseMethods) {
  struct Case {
    std::string name;
    std::function<Result<>(TestEvent&)> action;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"json escapes html",
       [](TestEvent& e) {
         return e.JSON(201, boost::json::parse(R"({"a":"<b>&\u2028","n":1.5})"));
       },
       201, "application/json", "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\",\"n\":1.5}\n"},
      {"json keeps a content type set before",
       [](TestEvent& e) {
         // JSON sets its content type only when none is present, so this one stays. The stream row
         // does the same with "text/old" and expects it to be replaced.
         e.Response->Header().Set("Content-Type", "application/problem+json");
         return e.JSON(200, nullptr);
       },
       200, "application/problem+json", "null\n"},
      {"string", [](TestEvent& e) { return e.String(200, "hi"); }, 200, "text/plain; charset=utf-8",
       "hi"},
      {"html", [](TestEvent& e) { return e.HTML(200, "<p>"); }, 200, "text/html; charset=utf-8",
       "<p>"},
      {"xml", [](TestEvent& e) { return e.XML(200, "<a/>"); }, 200,
       "application/xml; charset=utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>"},
      {"blob", [](TestEvent& e) { return e.Blob(200, "image/png", "PNG"); }, 200, "image/png",
       "PNG"},
      {"stream always sets its type",
       [](TestEvent& e) {
         e.Response->Header().Set("Content-Type", "text/old");
         // The reader is local to the action, so Stream has to finish reading it before it
         // returns.
         http::StringBody reader(std::string(100000, 'x'));
         return e.Stream(200, "text/new", reader);
       },
       200, "text/new", std::string(100000, 'x')},
      {"no content", [](TestEvent& e) { return e.NoContent(204); }, 204, "", ""},
      {"redirect strips line breaks",
       [](TestEvent& e) { return e.Redirect(302, "/next\r\nSet-Cookie: evil=1"); }, 302, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router<TestEvent> router(TestFactory());
    router.GET("/x", c.action);
    auto handler = router.BuildMux();
    ASSERT_TRUE(handler);
    auto w = Serve(*handler, "GET", "/x");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 302) {
      // The carriage return and the line feed each become a space, hence the two spaces. The rest
      // then stays inside the Location value and cannot begin a header of its own.
      EXPECT_EQ(w.header.Get("Location"), "/next  Set-Cookie: evil=1");
    }
  }
}

// The "fields" query parameter trims a JSON answer to the named members. The 400 answer is sent
// whole despite it.
TEST(RouterTest, FieldsPickerAppliesToSuccessfulJSONOnly) {
  Router<TestEvent> router(TestFactory());
  router.GET("/ok", [](TestEvent& e) { return e.JSON(200, {{"id", "1"}, {"name", "n"}}); });
  router.GET("/fail", [](TestEvent& e) { return e.JSON(400, {{"id", "1"}, {"name", "n"}}); });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  EXPECT_EQ(Serve(*handler, "GET", "/ok?fields=id").body, "{\"id\":\"1\"}\n");
  EXPECT_EQ(Serve(*handler, "GET", "/ok").body, "{\"id\":\"1\",\"name\":\"n\"}\n");
  EXPECT_EQ(Serve(*handler, "GET", "/fail?fields=id").body, "{\"id\":\"1\",\"name\":\"n\"}\n");
  // An unknown modifier makes the JSON call fail before anything is written, so the client gets
  // the 400 error form instead of the 200.
  auto bad = Serve(*handler, "GET", "/ok?fields=id:nope(1)");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your request.\","
            "\"status\":400}\n");
}

TEST(RouterTest, RequestStoreAndCleanup) {
  int cleaned = 0;
  // The factory returns the event together with a function to run when the request is done. The
  // counter is captured by reference and has to outlive the router, so it is declared first.
  Router<TestEvent> router([&](http::ResponseWriter&, http::Request&) {
    return std::make_pair(std::make_unique<TestEvent>(), std::function<void()>([&] { ++cleaned; }));
  });
  router.BindFunc([](TestEvent& e) {
    // Stored as a std::string because any_cast below needs exactly that type; a plain literal
    // would be kept as a const char* and make the cast throw.
    e.Set("who", std::string("middleware"));
    return e.Next();
  });
  router.GET("/x", [](TestEvent& e) {
    // The 1 in the expected body is the number of stored entries, which shows that the store holds
    // nothing but "who".
    return e.String(
        200, std::any_cast<std::string>(e.Get("who")) + " " + std::to_string(e.GetAll().size()));
  });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  EXPECT_EQ(Serve(*handler, "GET", "/x").body, "middleware 1");
  EXPECT_EQ(cleaned, 1);
}

}  // namespace
}  // namespace kd::router

namespace kd::router {
namespace {

TEST(RouterTest, FileFSServesFilesOfTheFileSystem) {
  kd::test::TempDir dir;
  // The directory must exist first, since an ofstream does not create it. The streams below are
  // temporaries that close at the end of their statements, so the files are complete before they
  // are served.
  std::filesystem::create_directories(dir.Join("docs"));
  { std::ofstream(dir.Join("docs/index.html")) << "<h1>docs</h1>"; }
  { std::ofstream(dir.Join("app.css")) << "body{}"; }
  auto fs = http::DirFS(dir.path());
  Router<TestEvent> router(TestFactory());
  // The action refers to fs by reference, so fs has to live as long as requests are served.
  router.GET("/{path...}",
             [&](TestEvent& e) { return e.FileFS(*fs, e.Request->PathValue("path")); });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);

  auto css = Serve(*handler, "GET", "/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header.Get("Content-Type"), "text/css; charset=utf-8");
  // Sent back below as If-Modified-Since: the file has not changed since, so the answer is 304.
  const std::string modified(css.header.Get("Last-Modified"));
  EXPECT_FALSE(modified.empty());

  // A directory is answered with its index.html.
  EXPECT_EQ(Serve(*handler, "GET", "/docs").body, "<h1>docs</h1>");
  EXPECT_EQ(Serve(*handler, "GET", "/app.css", "", {{"If-Modified-Since", modified}}).status, 304);
  // Positions count from 0 and include both ends, so 1-2 of "body{}" is "od".
  auto range = Serve(*handler, "GET", "/app.css", "", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "od");

  // The escaped slashes are decoded inside one segment, so the path value is "../../etc/passwd",
  // which leads out of the directory and gets the same 404 as a missing file. "/" fails because
  // the top directory has no index.html.
  for (const char* missing : {"/nope.txt", "/..%2f..%2fetc/passwd", "/"}) {
    auto w = Serve(*handler, "GET", missing);
    EXPECT_EQ(w.status, 404) << missing;
    EXPECT_EQ(w.body, "{\"data\":{},\"message\":\"File not found.\",\"status\":404}\n") << missing;
  }
}

TEST(RouterTest, SetCookie) {
  Router<TestEvent> router(TestFactory());
  router.GET("/x", [](TestEvent& e) {
    http::Cookie session;
    session.name = "session";
    // The space, the semicolon and the line break are dropped from the value, which leaves "abc"
    // and keeps the value from adding attributes or headers.
    session.value = "a b;\r\nc";
    session.path = "/";
    session.max_age = 60;
    session.http_only = true;
    session.same_site = http::Cookie::SameSite::kLax;
    e.SetCookie(session);
    http::Cookie bad;
    // A space is not allowed in a cookie name. The cookie is left out without an error, so the
    // comparison below finds one Set-Cookie header.
    bad.name = "bad name";
    e.SetCookie(bad);
    return e.NoContent(204);
  });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  auto w = Serve(*handler, "GET", "/x");
  EXPECT_EQ(
      w.header.Values("Set-Cookie"),
      std::vector<std::string_view>{"session=abc; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"});
}

}  // namespace
}  // namespace kd::router
