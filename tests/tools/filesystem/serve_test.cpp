// Serving stored objects over HTTP: types, dispositions, the sandboxing and caching headers,
// byte ranges and conditional requests.
#include <gtest/gtest.h>

#include "tools/filesystem/samples.h"
#include "tools/filesystem/store_fixture.h"
#include "tools/http/serve_content.h"
#include "tools/router/router_test_support.h"

namespace kd::filesystem {
namespace {

using router::test::NewRequest;
using router::test::RecordingWriter;

// Each test gets its own fixture, and with it an empty store, so a key such as pixel.png can be
// used again in another test. Tests upload first, then call the helper, which hands back
// everything the handler wrote as one recorder.
class ServeTest : public test::StoreTest {
 protected:
  // Serves the key under the name for a GET of the target with the given request headers.
  RecordingWriter Serve(std::string_view key, std::string_view name, std::string target = "/f",
                        std::vector<http::Headers::Field> headers = {}) {
    RecordingWriter w;
    auto r = NewRequest("GET", std::move(target), "", std::move(headers));
    auto served = system_->Serve(w, *r, key, name);
    // A non-fatal check, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. After a failure the caller still gets the recorder as
    // it stands.
    EXPECT_TRUE(served) << served.error().Message();
    return w;
  }
};

TEST_F(ServeTest, ContentTypesAndDispositions) {
  const std::string css = "body { color: red; }\n";
  ASSERT_TRUE(system_->Upload(test::kTinyPNG, "img/pixel.png"));
  ASSERT_TRUE(system_->Upload(test::kSVG, "img/logo.svg"));
  ASSERT_TRUE(system_->Upload(test::kPDF, "doc/paper.pdf"));
  ASSERT_TRUE(system_->Upload(css, "doc/site.css"));
  ASSERT_TRUE(system_->Upload("just words\n", "doc/notes.txt"));
  struct Case {
    std::string key;
    std::string name;
    std::string target;
    std::string type;
    std::string disposition;
  };
  // Only pixel.png is served with a download parameter: 1 and True turn inline into attachment,
  // while yes leaves it inline. Without the parameter the PNG and the PDF are inline, and the SVG,
  // CSS and text files are attachments.
  const std::vector<Case> cases = {
      {"img/pixel.png", "pixel.png", "/f", "image/png", "inline; filename=\"pixel.png\""},
      {"img/pixel.png", "pixel.png", "/f?download=1", "image/png",
       "attachment; filename=\"pixel.png\""},
      {"img/pixel.png", "pixel.png", "/f?download=True", "image/png",
       "attachment; filename=\"pixel.png\""},
      {"img/pixel.png", "pixel.png", "/f?download=yes", "image/png",
       "inline; filename=\"pixel.png\""},
      {"img/logo.svg", "logo.svg", "/f", "image/svg+xml", "attachment; filename=\"logo.svg\""},
      // The served name decides for SVG, whatever was stored, and SVG is never inline.
      {"img/pixel.png", "trick.svg", "/f", "image/svg+xml", "attachment; filename=\"trick.svg\""},
      {"doc/site.css", "site.css", "/f", "text/css", "attachment; filename=\"site.css\""},
      {"doc/paper.pdf", "paper.pdf", "/f", "application/pdf", "inline; filename=\"paper.pdf\""},
      {"doc/notes.txt", "notes.txt", "/f", "text/plain; charset=utf-8",
       "attachment; filename=\"notes.txt\""},
  };
  for (const Case& c : cases) {
    // The target is part of the trace because four rows share the name pixel.png and mostly differ
    // in the query.
    SCOPED_TRACE(c.name + " " + c.target);
    RecordingWriter w = Serve(c.key, c.name, c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), c.type);
    EXPECT_EQ(w.header.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(w.header.Get("Content-Security-Policy"),
              "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(w.header.Get("Cache-Control"), "max-age=2592000, stale-while-revalidate=86400");
    // Comparing with the stored object shows that the name changes the headers only: the trick.svg
    // row must still send the PNG's bytes. The read limit of 1 << 20 is 1,048,576 bytes, far above
    // these samples.
    auto stored = system_->GetFile(c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(w.body, http::ReadAll(**stored, 1 << 20));
  }
}

// Calls the store directly, since the helper always starts from a fresh recorder and leaves no
// room to set headers first. Content-Type is not set beforehand, so it must still be filled in
// next to the two kept values.
TEST_F(ServeTest, HeadersAlreadySetAreKept) {
  ASSERT_TRUE(system_->Upload(test::kTinyPNG, "pixel.png"));
  RecordingWriter w;
  w.header.Set("Cache-Control", "no-store");
  w.header.Set("Content-Disposition", "attachment");
  auto r = NewRequest("GET", "/f");
  ASSERT_TRUE(system_->Serve(w, *r, "pixel.png", "pixel.png"));
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.header.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(w.header.Get("Content-Type"), "image/png");
}

TEST_F(ServeTest, RangesAndConditionalRequests) {
  // Sixteen bytes whose hex digit equals their offset, so an expected range can be read off the
  // text.
  ASSERT_TRUE(system_->Upload("0123456789abcdef", "data.txt"));
  RecordingWriter first = Serve("data.txt", "data.txt");
  const std::string etag(first.header.Get("ETag"));
  const std::string modified(first.header.Get("Last-Modified"));
  // The conditional cases below send these two values back, and with an empty one they would prove
  // nothing.
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.header.Get("Accept-Ranges"), "bytes");

  // Both ends of a range are included: 2-5 is 5 - 2 + 1 = 4 bytes out of 16.
  RecordingWriter range = Serve("data.txt", "data.txt", "/f", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "2345");
  EXPECT_EQ(range.header.Get("Content-Range"), "bytes 2-5/16");

  // Without a first offset the number counts from the end: the last three bytes are offsets 13 to
  // 15.
  RecordingWriter suffix = Serve("data.txt", "data.txt", "/f", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "def");

  // The last offset is 15, so a range starting at 99 selects nothing and gets 416 instead of the
  // whole object.
  RecordingWriter unsatisfiable = Serve("data.txt", "data.txt", "/f", {{"Range", "bytes=99-"}});
  EXPECT_EQ(unsatisfiable.status, 416);

  struct Case {
    std::string header;
    std::string value;
    int status;
  };
  // A matching ETag or an equal date means the client's copy is current, hence 304. Another ETag
  // or a date before the upload gives the full 200. If-Match works the other way round: a tag that
  // does not match fails the precondition with 412.
  const std::vector<Case> cases = {
      {"If-None-Match", etag, 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-Modified-Since", modified, 304},
      {"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT", 200},
      {"If-Match", "\"other\"", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    RecordingWriter w = Serve("data.txt", "data.txt", "/f", {{c.header, c.value}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.status == 200 ? "0123456789abcdef" : "");
  }
}

// The error must come back before the status, headers or body are touched, so that the caller can
// still write its own response to the same writer.
TEST_F(ServeTest, MissingObjectsWriteNothing) {
  RecordingWriter w;
  auto r = NewRequest("GET", "/f");
  auto served = system_->Serve(w, *r, "nothing/here.png", "here.png");
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrNotFound()));
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.header.Empty());
  EXPECT_TRUE(w.body.empty());
}

TEST(ContentDispositionTest, NamesAreQuotedAndNeverBreakTheHeader) {
  // Quotes and backslashes get a backslash, and CR and LF are dropped, so the Set-Cookie text
  // stays inside the file name. A character outside ASCII becomes one underscore however many
  // bytes it has (two for the first name, three for the second), and the exact name follows in
  // filename* as percent-encoded UTF-8, where a space is %20 and a semicolon %3B.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.png", "attachment; filename=\"a.png\""},
      {"my file.txt", "attachment; filename=\"my file.txt\""},
      {"say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"x\r\nSet-Cookie: a=b.txt", "attachment; filename=\"xSet-Cookie: a=b.txt\""},
      {"r\xC3\xA9sum\xC3\xA9.pdf",
       "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"\xE6\x97\xA5 1;2.txt",
       "attachment; filename=\"_ 1;2.txt\"; filename*=UTF-8''%E6%97%A5%201%3B2.txt"},
  };
  for (const auto& [name, header] : cases) {
    EXPECT_EQ(ContentDisposition("attachment", name), header);
  }
}

}  // namespace
}  // namespace kd::filesystem
