// The dashboard route through the application's router in process, over a build of our own
// files: versioned asset URLs, the two encodings with their ETags, revalidation and headers.
#include "apis/dashboard.h"

#include <gtest/gtest.h>

#include <deque>

#include "apis/router.h"
#include "support/db_fixture.h"
#include "support/gzip_support.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

using router::test::RecordingWriter;

// Assets are requested under "/_/" followed by this id. The view points at a literal, so it stays
// valid for the whole run.
constexpr std::string_view kId = "0123456789ab";
// Compared as a whole with the body of every expected 404, the trailing newline included.
const std::string kNotFound = "{\"data\":{},\"message\":\"File not found.\",\"status\":404}\n";

// Each test gets a migrated application and a router whose dashboard route serves the files added
// in SetUp. Add fills five parallel deques, where index i is the same file in each; files_ is then
// built from them and handed to the route by address. Requests go through Get straight to the
// handler, without a socket.
class DashboardTest : public test::MigratedAppFixture {
 protected:
  void SetUp() override {
    MigratedAppFixture::SetUp();
    std::string script(500, ';');  // long enough for gzip to pay
    // Order matters for this file and the next: the tests read the page as bytes_[0] and the
    // script as bytes_[1].
    Add("index.html",
        "<!doctype html><script type=\"module\">import \"./0123456789ab/app/main.js\"" + script +
            "</script>");
    Add("app/main.js", "export const x = 1;\n" + script);
    Add("app/app.css", "body{}");
    Add("icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    Add("data.json", "{}");
    // The length is spelled out because the literal holds a NUL: built from the bare pointer, the
    // string would stop after the 4 bytes of "wOF2".
    Add("font.woff2", std::string("wOF2\0\1", 6));
    Add("logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    Add("notes.txt", "notes");
    Add("page.html", "<p>");
    for (size_t i = 0; i < names_.size(); ++i) {
      files_.push_back({names_[i], bytes_[i], gzips_[i], etags_[i], gzip_etags_[i]});
    }
    router_ = NewRouter(*app_);
    // files_ has to be complete here, since the route gets its address. The quoted hash comes back
    // at the end of script-src in the policy test.
    BindDashboardRoute(*router_, {&files_, kId, "'sha256-abc='"});
    handler_ = *router_->BuildMux();
  }

  void Add(std::string name, std::string bytes) {
    // The tags are made up from the name rather than hashed from the bytes: "app.css" gives
    // "app.css" in quotes and, for gzip, "app.css-gzip" in quotes.
    etags_.push_back("\"" + name + "\"");
    gzip_etags_.push_back("\"" + name + "-gzip\"");
    // Compressed before the bytes are moved away below; the tags above need the name unmoved for
    // the same reason.
    gzips_.push_back(test::GzipBytes(bytes));
    names_.push_back(std::move(name));
    bytes_.push_back(std::move(bytes));
  }

  RecordingWriter Get(std::string target, std::vector<http::Headers::Field> headers = {}) {
    return router::test::Serve(handler_, "GET", std::move(target), {}, std::move(headers));
  }

  // Owners of what the files point at; deques keep the addresses.
  std::deque<std::string> names_, bytes_, gzips_, etags_, gzip_etags_;
  std::vector<EmbeddedFile> files_;
  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

// An asset answers only at its exact path under the bound id. The page itself is served at "/_/"
// alone, so asking for it under the id gives 404.
TEST_F(DashboardTest, AssetsOnlyUnderTheBuildId) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // The wrong id differs from the bound one in its last digit only. The encoded dots must not
  // climb out of the build folder and back in. Redirects add a slash to a folder and take it from
  // a file.
  const Case cases[] = {
      {"/_/0123456789ab/app/main.js", 200, ""},
      {"/_/app/main.js", 404, ""},
      {"/_/0123456789ac/app/main.js", 404, ""},
      {"/_/0123456789ab/index.html", 404, ""},
      {"/_/0123456789ab/", 404, ""},
      {"/_/0123456789ab/%2e%2e/0123456789ab/app/main.js", 404, ""},
      {"/_/index.html", 301, "/_/"},
      {"/_/0123456789ab/app/main.js/", 301, "/_/0123456789ab/app/main.js"},
      {"/_/0123456789ab/app", 301, "/_/0123456789ab/app/"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // For answers that are no redirect the expected value is empty, which also checks that no
    // Location was sent.
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, kNotFound) << c.target;
    }
  }
  auto root = Get("/_/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, bytes_[0]);
}

TEST_F(DashboardTest, EachEncodingWithItsOwnETag) {
  struct Case {
    std::string target;
    std::string accept;
    std::string etag;
    std::string other_etag;  // of the other encoding
    std::string encoding;
    std::string cache;
  };
  // Assets may be kept for 1209600 seconds, that is 14 days, and served stale for one more day
  // while being fetched again. The page gets "no-cache" instead.
  const std::string kAssetCache = "max-age=1209600, stale-while-revalidate=86400";
  const Case cases[] = {
      {"/_/0123456789ab/app/main.js", "", "\"app/main.js\"", "\"app/main.js-gzip\"", "",
       kAssetCache},
      {"/_/0123456789ab/app/main.js", "gzip, deflate, br", "\"app/main.js-gzip\"",
       "\"app/main.js\"", "gzip", kAssetCache},
      {"/_/", "", "\"index.html\"", "\"index.html-gzip\"", "", "no-cache"},
      {"/_/", "gzip", "\"index.html-gzip\"", "\"index.html\"", "gzip", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.accept);
    std::vector<http::Headers::Field> accept;
    // An empty accept sends no Accept-Encoding header at all, not an empty one.
    if (!c.accept.empty()) accept.push_back({"Accept-Encoding", c.accept});
    auto r = Get(c.target, accept);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Etag"), c.etag);
    EXPECT_EQ(r.header.Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.header.Get("Cache-Control"), c.cache);
    EXPECT_EQ(r.header.Values("Vary"), (std::vector<std::string_view>{"Accept-Encoding"}));  // once
    const std::string& raw = c.target == "/_/" ? bytes_[0] : bytes_[1];
    if (c.encoding.empty()) {
      EXPECT_EQ(r.body, raw);
    } else {
      // Decompressed once it is the file: the route's gzip middleware left it alone.
      EXPECT_EQ(test::Gunzip(r.body), raw);
      EXPECT_LT(r.body.size(), raw.size());
    }

    // Asks again with the same Accept-Encoding and the tag just received, so the answer is 304
    // with no body and no Content-Encoding.
    auto again = accept;
    again.push_back({"If-None-Match", c.etag});
    auto cached = Get(c.target, again);
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
    EXPECT_EQ(cached.header.Get("Etag"), c.etag);
    EXPECT_EQ(cached.header.Get("Content-Encoding"), "");

    // The other encoding's tag names other bytes.
    auto other = accept;
    other.push_back({"If-None-Match", c.other_etag});
    EXPECT_EQ(Get(c.target, other).status, 200);
  }
}

TEST_F(DashboardTest, ContentTypesAndPolicy) {
  const std::pair<std::string, std::string> types[] = {
      {"app/main.js", "text/javascript; charset=utf-8"},
      {"app/app.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"font.woff2", "font/woff2"},
      {"logo.png", "image/png"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
  };
  for (const auto& [name, type] : types) {
    // Unlike in the encoding test, the empty value is really sent here as an empty header. The
    // type must be that of the file, not of the compression.
    for (std::string accept : {"", "gzip"}) {
      auto r = Get(fmt::format("/_/{}/{}", kId, name), {{"Accept-Encoding", accept}});
      EXPECT_EQ(r.status, 200) << name;
      EXPECT_EQ(r.header.Get("Content-Type"), type) << name << " " << accept;
    }
  }
  EXPECT_EQ(Get("/_/").header.Get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' http://127.0.0.1:* data: blob:; "
            "connect-src 'self' http://127.0.0.1:*; script-src 'self' 'sha256-abc='");
}

}  // namespace
}  // namespace kd::apis
