/*
 * Runs ServeContent on real files in a temporary directory and compares the status, header fields
 * and body it produced with tables of expected answers. The fixture writes the files with a fixed
 * modification time; its Serve helper builds a request, opens and stats the file, and hands back a
 * Recorder holding what was sent. Tests that need their own File or modification time call
 * ServeContent directly. The last tests need no fixture: they check the content type chosen by
 * name or by leading bytes, and HTTP dates in both directions.
 */
#include "tools/http/serve_content.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tools/http/mime.h"

namespace kd::http {
namespace {

using Clock = std::chrono::system_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps what a handler sent: the status, the head as it was when written, and the body.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  // Only the first call counts, with 0 standing for no status yet. The header is copied at that
  // moment, so fields changed afterwards show in Header() but not in sent().
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  // A body written without a status gets 200; once a status is set the inner WriteHeader call does
  // nothing. Even an empty write therefore fixes the head.
  Result<> Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    largest_write_ = std::max(largest_write_, data.size());
    return {};
  }
  // Leaves the head alone, so after a flush with no write before it status() is still 0.
  Result<> Flush() override { return {}; }

  int status() const { return status_; }
  const Headers& sent() const { return sent_; }
  const std::string& body() const { return body_; }
  size_t largest_write() const { return largest_write_; }

 private:
  Headers header_;
  int status_ = 0;
  Headers sent_;
  std::string body_;
  // Size of the biggest single Write, not of the body; StreamsInChunks holds it against
  // kServeChunkSize.
  size_t largest_write_ = 0;
};

// A real file that notes the largest read asked of it.
class ReadSizeSpy final : public File {
 public:
  // Keeps only a reference, so the wrapped file must outlive the spy.
  explicit ReadSizeSpy(File& file) : file_(file) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Notes the size asked for, not the size returned, so an oversized request shows even when the
    // file ends early and the read comes back short.
    largest_ = std::max(largest_, size);
    return file_.Read(buffer, size);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_.Seek(offset, whence); }
  Result<FileInfo> Stat() override { return file_.Stat(); }
  size_t largest() const { return largest_; }

 private:
  File& file_;
  size_t largest_ = 0;
};

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
// The files' time has a fraction of a second, which Last-Modified drops.
const Clock::time_point kModTime =
    Clock::time_point(std::chrono::seconds(1704164645) + std::chrono::milliseconds(500));
// kModTime cut to its whole second; the extra 500 ms have no place in the text.
constexpr std::string_view kLastModified = "Tue, 02 Jan 2024 03:04:05 GMT";
// One second is the smallest step an HTTP date can show, so this and kSecondAfter are the nearest
// dates on either side of the file's.
constexpr std::string_view kSecondBefore = "Tue, 02 Jan 2024 03:04:04 GMT";
constexpr std::string_view kSecondAfter = "Tue, 02 Jan 2024 03:04:06 GMT";

// Fills size bytes with letters that depend on their offset, so data served from a wrong place is
// likely to differ. The i * 7 term alone would repeat every 26 bytes; i / 251 shifts the sequence
// by one more letter after each 251. For example, i = 250 gives 1750 % 26 = 8, 'i', and i = 251
// gives (1757 + 1) % 26 = 16, 'q'.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

class ServeContentTest : public testing::Test {
 protected:
  ServeContentTest() : files_(DirFS(dir_.path())) {
    Put("letters.txt", kLetters);
    Put("big.bin", Pattern(200000));
  }

  // Creates or overwrites a file in the temporary directory and stamps it with kModTime, so that
  // the date conditions in the tests have a known answer.
  void Put(const std::string& name, std::string_view data) {
    const std::string path = dir_.Join(name);
    // The stream is a temporary, closed at the end of this statement. The data must be on file
    // before utimensat runs, since a later write would move the modification time again.
    std::ofstream(path, std::ios::binary) << data;
    const auto since_epoch = kModTime.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // timespec wants whole seconds and the rest in nanoseconds: here 1704164645 and 500000000.
    const timespec time = {secs.count(), std::chrono::nanoseconds(since_epoch - secs).count()};
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {time, time};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Serves the file as its stat says; fields are the request's header, preset the response's.
  Recorder Serve(const std::string& name, const Fields& fields, const std::string& method = "GET",
                 const Fields& preset = {}) {
    Recorder w;
    // These fields are in place before ServeContent runs, as if the calling handler had set them:
    // an Etag to compare with, or a Content-Type to keep.
    for (const auto& [key, value] : preset) w.Header().Set(key, value);
    Request r;
    r.method = method;
    for (const auto& [key, value] : fields) r.header.Add(key, value);
    auto file = files_->Open(name);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // Recorder. The check below therefore leaves by hand, with status() still 0, before the
    // missing file would be dereferenced.
    EXPECT_TRUE(file.has_value());
    if (!file) return w;
    auto info = (*file)->Stat();
    EXPECT_TRUE(info.has_value());
    // The modification time passed on is the file's own, with its half second, so ServeContent has
    // to compare it with header dates at whole seconds.
    auto served = ServeContent(w, r, name, info->mod_time, **file);
    EXPECT_TRUE(served.has_value()) << served.error().Message();
    return w;
  }

  test::TempDir dir_;
  std::unique_ptr<FileSystem> files_;
};

// Checks how one Range header is judged against a file of 26 bytes: one satisfiable range gives
// 206, a malformed or wholly unsatisfiable header 416, and an unknown unit or too many bytes in
// total the whole file with 200.
TEST_F(ServeContentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" when absent
    std::string body;
  };
  const std::string all(kLetters);
  // An end past the file is clipped to 25, and a suffix counts back from 26, so -3 starts at 26 -
  // 3 = 23 and -100 starts at 0. Numbers too large for 64 bits behave like other positions past
  // the end. The last row asks for 26 + 1 = 27 bytes, one more than the file has, and so gets the
  // whole file.
  const Case cases[] = {
      {"", 200, "", all},
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=-100", 206, "bytes 0-25/26", all},
      {"bytes=24-99", 206, "bytes 24-25/26", "yz"},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-25/26", all},
      {"Bytes=1-1", 206, "bytes 1-1/26", "b"},
      {"bytes= 2-3 ,", 206, "bytes 2-3/26", "cd"},
      {"bytes=30-40,0-0", 206, "bytes 0-0/26", "a"},  // the unsatisfiable one is dropped
      {"bytes=26-", 416, "bytes */26", ""},
      {"bytes=-0", 416, "bytes */26", ""},
      {"bytes=30-40,99999999999999999999-", 416, "bytes */26", ""},
      {"bytes=5-2", 416, "bytes */26", ""},
      {"bytes=a-b", 416, "bytes */26", ""},
      {"bytes=1-2-3", 416, "bytes */26", ""},
      {"bytes=5", 416, "bytes */26", ""},
      {"bytes=", 416, "bytes */26", ""},
      {"bytes=,", 416, "bytes */26", ""},
      {"bytes=0-1,x", 416, "bytes */26", ""},
      {"0-5", 416, "bytes */26", ""},
      {"items=0-5", 200, "", all},        // a unit we do not know is ignored
      {"bytes=0-20,5-25", 200, "", all},  // 42 bytes asked of 26
      {"bytes=-26,0-0", 200, "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Fields fields;
    // An empty range in the table stands for a request with no Range field at all, not for a field
    // with an empty value.
    if (!c.range.empty()) fields.push_back({"Range", c.range});
    Recorder w = Serve("letters.txt", fields);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent().Get("Content-Range"), c.content_range);
    // Compares the announced length with the bytes really written, which also covers the error
    // text of a 416.
    EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
    EXPECT_EQ(w.sent().Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
    // The wording of the error text is left open; only its presence is checked, and the body
    // column is not used for these rows.
    if (c.status == 416) {
      EXPECT_FALSE(w.body().empty());
    } else {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

TEST_F(ServeContentTest, EmptyFile) {
  Put("empty.txt", "");
  Recorder whole = Serve("empty.txt", {});
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.sent().Get("Content-Length"), "0");
  EXPECT_EQ(whole.body(), "");
  // A file of length 0 has no byte to name, so even a suffix range fails here, while -100 on the
  // 26-byte file simply yields all of it. The total after the slash is then 0.
  for (std::string range : {"bytes=0-", "bytes=-1"}) {
    Recorder w = Serve("empty.txt", {{"Range", range}});
    EXPECT_EQ(w.status(), 416) << range;
    EXPECT_EQ(w.sent().Get("Content-Range"), "bytes */0");
  }
}

struct Piece {
  std::string content_type;
  std::string content_range;
  std::string data;
};

// Splits a multipart/byteranges body; fails the test when its frame is not exact.
std::vector<Piece> ParseByteranges(const std::string& body, const std::string& boundary) {
  std::vector<Piece> parts;
  const std::string first = "--" + boundary + "\r\n";
  // Every boundary but the first is preceded by a line end that belongs to the boundary. Searching
  // for it together with that line end keeps those two bytes out of the part's data.
  const std::string next = "\r\n--" + boundary;
  EXPECT_TRUE(body.starts_with(first));
  EXPECT_TRUE(body.ends_with(next + "--\r\n"));
  size_t at = first.size();
  while (at < body.size()) {
    const size_t head_end = body.find("\r\n\r\n", at);
    const size_t end = body.find(next, at);
    // A blank line found beyond the next boundary belongs to a later part, so this part has no end
    // to its head. Stopping here also keeps the subtraction for head from working on npos.
    if (head_end == std::string::npos || end == std::string::npos || head_end > end) {
      ADD_FAILURE() << "malformed part at " << at;
      break;
    }
    Piece part;
    std::string_view head(body.data() + at, head_end - at);
    while (!head.empty()) {
      // head stops before the blank line, so its last field has no line end and find returns npos;
      // the minimum turns that into the rest of the view.
      const size_t eol = std::min(head.find("\r\n"), head.size());
      const std::string_view line = head.substr(0, eol);
      const size_t colon = line.find(": ");
      if (line.substr(0, colon) == "Content-Type") part.content_type = line.substr(colon + 2);
      if (line.substr(0, colon) == "Content-Range") part.content_range = line.substr(colon + 2);
      // Clamped for the same last line, where eol + 2 would reach past the view and remove_prefix
      // would be undefined.
      head.remove_prefix(std::min(eol + 2, head.size()));
    }
    part.data = body.substr(head_end + 4, end - head_end - 4);
    parts.push_back(part);
    at = end + next.size();
    // Two dashes right after a boundary mark the closing one. Otherwise a line end follows and
    // another part begins.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // the line end after the boundary
  }
  return parts;
}

// Checks that two or more ranges come back as one multipart body, with each part carrying its own
// type and range.
TEST_F(ServeContentTest, SeveralRangesAreMultipart) {
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, data
  };
  // Parts keep the order of the request and overlapping ranges are not merged: 0-3 and 2-5 both
  // arrive in full, with "cd" sent twice. Each request asks for fewer than 26 bytes in total,
  // since a larger sum would be answered with the whole file.
  const Case cases[] = {
      {"bytes=0-2,10-12,-2",
       {{"bytes 0-2/26", "abc"}, {"bytes 10-12/26", "klm"}, {"bytes 24-25/26", "yz"}}},
      {"bytes=0-3,2-5", {{"bytes 0-3/26", "abcd"}, {"bytes 2-5/26", "cdef"}}},    // overlapping
      {"bytes=20-, 0-0", {{"bytes 20-25/26", "uvwxyz"}, {"bytes 0-0/26", "a"}}},  // as asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = Serve("letters.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status(), 206);
    const std::string type(w.sent().Get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    // Must end the test on failure, because the substr below throws when type is shorter than the
    // prefix.
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    // The length has to count the boundaries and part heads as well as the file's bytes.
    EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
    // With several parts no single range describes the answer, so the field appears only inside
    // the parts.
    EXPECT_FALSE(w.sent().Has("Content-Range"));
    std::vector<Piece> parts = ParseByteranges(w.body(), boundary);
    // Ends the test on a mismatch, so that the loop does not index past the end of c.parts.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(parts[i].content_range, c.parts[i].first);
      EXPECT_EQ(parts[i].data, c.parts[i].second);
    }
  }
  // Each answer draws its own boundary.
  EXPECT_NE(Serve("letters.txt", {{"Range", "bytes=0-0,2-2"}}).sent().Get("Content-Type"),
            Serve("letters.txt", {{"Range", "bytes=0-0,2-2"}}).sent().Get("Content-Type"));
}

TEST_F(ServeContentTest, RangeCountLimit) {
  // Builds a list of one-byte ranges ten bytes apart; a count of 3 gives "bytes=0-0,10-10,20-20".
  // The requested total stays tiny beside the 200000 bytes of big.bin, which leaves the number of
  // ranges as the only reason to refuse them.
  auto ranges = [](size_t count) {
    std::string value = "bytes=";
    for (size_t i = 0; i < count; ++i) value += (i ? "," : "") + fmt::format("{0}-{0}", i * 10);
    return value;
  };
  Recorder at_limit = Serve("big.bin", {{"Range", ranges(kMaxServeRanges)}});
  EXPECT_EQ(at_limit.status(), 206);
  // One range over the limit is not an error: the Range field is ignored and the whole file is
  // sent.
  Recorder over = Serve("big.bin", {{"Range", ranges(kMaxServeRanges + 1)}});
  EXPECT_EQ(over.status(), 200);
  EXPECT_EQ(over.body().size(), 200000u);
}

// Checks that a large answer is copied piece by piece: no single read or write may exceed
// kServeChunkSize, whether the answer is the whole file or a range.
TEST_F(ServeContentTest, StreamsInChunks) {
  const std::string data = Pattern(200000);
  struct Case {
    std::string range;
    std::string body;
  };
  // The middle range begins 6 bytes below 65536 and ends 8 bytes past 131072, 65551 bytes in all,
  // so both its start and its length are uneven. The last one runs to the final byte of the file.
  const Case cases[] = {
      {"", data},
      {"bytes=65530-131080", data.substr(65530, 131080 - 65530 + 1)},
      {"bytes=100-199999", data.substr(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto file = files_->Open("big.bin");
    ASSERT_TRUE(file.has_value());
    // Stands between ServeContent and the file. Serve opens its own file and has no place for a
    // spy, so this test builds the request itself.
    ReadSizeSpy spy(**file);
    Recorder w;
    Request r;
    r.method = "GET";
    if (!c.range.empty()) r.header.Set("Range", c.range);
    ASSERT_TRUE(ServeContent(w, r, "big.bin", kModTime, spy).has_value());
    EXPECT_EQ(w.body().size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print up to 200000 bytes twice.
    EXPECT_TRUE(w.body() == c.body);
    EXPECT_LE(spy.largest(), kServeChunkSize);
    EXPECT_LE(w.largest_write(), kServeChunkSize);
  }
}

// Checks the conditional request fields, alone and in the pairs where one takes precedence over
// the other.
TEST_F(ServeContentTest, Preconditions) {
  struct Case {
    std::string what;
    std::string method;
    Fields fields;
    std::string etag;  // set by the caller before serving
    int status;
  };
  const std::string lm(kLastModified), before(kSecondBefore), after(kSecondAfter);
  // If-Match needs a strong match, so W/ on either side fails with 412, while If-None-Match
  // ignores the W/. An entity tag condition overrides the date condition of its kind, and If-Match
  // is judged before If-None-Match. The file is half a second newer than lm, yet the "equal" rows
  // count it as unchanged, because the fraction is dropped first. Dates that cannot be parsed are
  // ignored, but a malformed If-Match counts as no match.
  const Case cases[] = {
      {"if-match equal", "GET", {{"If-Match", "\"v1\""}}, "\"v1\"", 200},
      {"if-match other", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {"if-match in list", "GET", {{"If-Match", "\"x\", \"v1\""}}, "\"v1\"", 200},
      {"if-match is strong", "GET", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},
      {"if-match weak current", "GET", {{"If-Match", "\"v1\""}}, "W/\"v1\"", 412},
      {"if-match star", "GET", {{"If-Match", "*"}}, "", 200},
      {"if-match no etag", "GET", {{"If-Match", "\"v1\""}}, "", 412},
      {"if-match malformed", "GET", {{"If-Match", "v1"}}, "\"v1\"", 412},
      {"unmodified since equal", "GET", {{"If-Unmodified-Since", lm}}, "", 200},
      {"unmodified since after", "GET", {{"If-Unmodified-Since", after}}, "", 200},
      {"unmodified since before", "GET", {{"If-Unmodified-Since", before}}, "", 412},
      {"unmodified since bad date", "GET", {{"If-Unmodified-Since", "yesterday"}}, "", 200},
      {"if-match wins over unmodified since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}},
       "\"v1\"",
       200},
      {"none match GET", "GET", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"none match HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {"none match POST", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412},
      {"none match is weak", "GET", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304},
      {"none match in list", "GET", {{"If-None-Match", "\"a\",W/\"v1\""}}, "\"v1\"", 304},
      {"none match star", "GET", {{"If-None-Match", "*"}}, "", 304},
      {"none match other", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
      {"modified since equal", "GET", {{"If-Modified-Since", lm}}, "", 304},
      {"modified since after", "GET", {{"If-Modified-Since", after}}, "", 304},
      {"modified since before", "GET", {{"If-Modified-Since", before}}, "", 200},
      {"modified since old form",
       "GET",
       {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}},
       "",
       304},
      {"modified since POST", "POST", {{"If-Modified-Since", lm}}, "", 200},
      {"modified since bad date", "GET", {{"If-Modified-Since", "soon"}}, "", 200},
      {"none match wins over modified since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", lm}},
       "\"v1\"",
       200},
      {"failed if-match before none match",
       "GET",
       {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}},
       "\"v1\"",
       412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fields preset;
    // An empty etag leaves the response without the field, so only "*" can match in such a row.
    if (!c.etag.empty()) preset.push_back({"Etag", c.etag});
    Recorder w = Serve("letters.txt", c.fields, c.method, preset);
    EXPECT_EQ(w.status(), c.status);
    // The other answers here, 304 and 412, must have no body, unlike the 416 of the range tests.
    if (c.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(w.body(), kLetters);
    } else if (c.status != 200) {
      EXPECT_EQ(w.body(), "");
    }
  }
}

TEST_F(ServeContentTest, NotModifiedKeepsValidatorsOnly) {
  Recorder w = Serve("letters.txt", {{"If-None-Match", "\"v1\""}}, "GET",
                     {{"Etag", "\"v1\""}, {"Content-Encoding", "gzip"}, {"Content-Type", "x/y"}});
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(w.sent().Get("Etag"), "\"v1\"");
  EXPECT_EQ(w.sent().Get("Last-Modified"), kLastModified);
  // Content-Type and Content-Encoding were preset by the caller, so their absence shows that they
  // were taken out again, not merely never added.
  for (std::string name : {"Content-Type", "Content-Length", "Content-Encoding"}) {
    EXPECT_FALSE(w.sent().Has(name)) << name;
  }
  EXPECT_EQ(w.body(), "");
}

// A default time_point, the Unix epoch, means that the modification time is unknown: no
// Last-Modified is sent and date conditions have no effect.
TEST_F(ServeContentTest, UnknownModTime) {
  auto file = files_->Open("letters.txt");
  ASSERT_TRUE(file.has_value());
  // Taken as a real time, the epoch would turn the date in 2100 into a 304 and make the If-Range
  // date an exact match with a 206. The expected answer is the whole file with 200 in each case.
  const Fields cases[] = {
      {},
      {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}},
      {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
      {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
  };
  for (const Fields& fields : cases) {
    Recorder w;
    Request r;
    r.method = "GET";
    for (const auto& [key, value] : fields) r.header.Add(key, value);
    // The same open file serves every round, so ServeContent must begin at byte 0 itself wherever
    // the round before left the position.
    ASSERT_TRUE(ServeContent(w, r, "letters.txt", Clock::time_point(), **file).has_value());
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.sent().Has("Last-Modified"));
    EXPECT_EQ(w.body(), kLetters);
  }
}

TEST_F(ServeContentTest, IfRange) {
  struct Case {
    std::string if_range;
    std::string etag;
    int status;
  };
  // If-Range lets the range through only when it names the current version; otherwise the whole
  // file is sent with 200, never an error. A date must equal Last-Modified exactly, so even the
  // later one fails here, although it would satisfy If-Unmodified-Since.
  const Case cases[] = {
      {"\"v1\"", "\"v1\"", 206},
      {"\"v2\"", "\"v1\"", 200},
      {"W/\"v1\"", "W/\"v1\"", 200},  // a weak tag never holds
      {"\"v1\"", "", 200},
      {std::string(kLastModified), "", 206},
      {std::string(kSecondAfter), "", 200},
      {std::string(kSecondBefore), "", 200},
      {"garbage", "\"v1\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    Fields preset;
    if (!c.etag.empty()) preset.push_back({"Etag", c.etag});
    Recorder w =
        Serve("letters.txt", {{"Range", "bytes=1-2"}, {"If-Range", c.if_range}}, "GET", preset);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.status == 206 ? "bc" : std::string(kLetters));
  }
}

TEST_F(ServeContentTest, RangeOnlyForGetAndHead) {
  Recorder post = Serve("letters.txt", {{"Range", "bytes=0-0"}}, "POST");
  EXPECT_EQ(post.status(), 200);
  EXPECT_EQ(post.body(), kLetters);
  // The same kind of malformed value gets 416 on a GET; for other methods the Range field has no
  // effect at all.
  Recorder malformed = Serve("letters.txt", {{"Range", "bytes=x"}}, "PUT");
  EXPECT_EQ(malformed.status(), 200);
}

TEST_F(ServeContentTest, HeadSendsTheHeadOfGet) {
  // The four values lead to a whole file, one range, a multipart body and a 416.
  for (std::string range : {"", "bytes=2-5", "bytes=0-0,3-4", "bytes=99-"}) {
    SCOPED_TRACE(range);
    Fields fields;
    if (!range.empty()) fields.push_back({"Range", range});
    Recorder get = Serve("letters.txt", fields, "GET");
    Recorder head = Serve("letters.txt", fields, "HEAD");
    EXPECT_EQ(head.status(), get.status());
    // HEAD writes no body, so its length is held against the bytes GET really sent. For the
    // multipart case the two answers draw different boundaries, and the lengths agree only if
    // boundaries are equally long. Content-Type is not compared, since it names the boundary.
    EXPECT_EQ(head.sent().Get("Content-Length"), std::to_string(get.body().size()));
    EXPECT_EQ(head.sent().Get("Content-Range"), get.sent().Get("Content-Range"));
    EXPECT_EQ(head.sent().Get("Last-Modified"), kLastModified);
    EXPECT_EQ(head.body(), "");
  }
}

// Checks the order in which the type is found: a Content-Type set by the caller wins, then the
// extension, then the file's leading bytes.
TEST_F(ServeContentTest, ContentType) {
  const std::string long_html = "<!DOCTYPE html>\n<p>" + std::string(2000, 'x') + "</p>";
  struct Case {
    std::string name;
    std::string data;
    std::string preset;  // a Content-Type the caller set
    std::string type;
  };
  // "page.HTML" holds plain text but is typed by its extension, whatever its case. The PNG and
  // blob strings are built with an explicit length because a literal alone would end at its first
  // zero byte.
  const Case cases[] = {
      {"page.HTML", "just text", "", "text/html; charset=utf-8"},
      {"app.mjs", "x", "", "text/javascript; charset=utf-8"},
      {"page", long_html, "", "text/html; charset=utf-8"},  // sniffed, then read from the start
      {"image", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "", "image/png"},
      {"notes.unknownext", "plain words\n", "", "text/plain; charset=utf-8"},
      {"blob", std::string("\x01\x02\x03", 3), "", "application/octet-stream"},
      {"custom.html", "<p>", "application/x-custom", "application/x-custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.name, c.data);
    Fields preset;
    if (!c.preset.empty()) preset.push_back({"Content-Type", c.preset});
    Recorder w = Serve(c.name, {}, "GET", preset);
    EXPECT_EQ(w.sent().Get("Content-Type"), c.type);
    // Sniffing reads from the file before it is sent, so a missing rewind would show here as a
    // body without its beginning.
    EXPECT_TRUE(w.body() == c.data);
  }
}

TEST(MimeTest, TypeByExtension) {
  // Only the last extension of the last path element counts: "archive.tar.gz" is typed by "gz",
  // and the dot in "dir.d/README" belongs to the directory. An unknown or absent extension gives
  // an empty string, not a default type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/STYLE.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPEG", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"module.wasm", "application/wasm"},
      {"archive.tar.gz", "application/gzip"},
      {"README", ""},
      {"dir.d/README", ""},
      {"file.unknown", ""},
      {".html", "text/html; charset=utf-8"},
      {"", ""},
  };
  for (auto [name, type] : cases) EXPECT_EQ(TypeByExtension(name), type) << name;
}

TEST(MimeTest, DetectContentType) {
  using namespace std::string_literals;
  // The letters fill all but one of the kSniffLength bytes, so \xC3 lands on the last of them and
  // \xA9 just outside. That must still pass as text, whereas the short "caf\xC3" must not.
  const std::string cut_utf8 = std::string(kSniffLength - 1, 'a') + "\xC3\xA9";  // é cut in two
  // The s suffix keeps zero bytes that a plain literal would lose: "a\0b"s has three characters.
  // The two ftyp rows are split in the middle because \x1C directly followed by f would be read as
  // one longer hex escape. "<a " counts as HTML but "<abbr>" does not, so a tag's name has to end
  // where the known one does.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {cut_utf8, "text/plain; charset=utf-8"},
      {"caf\xC3", "application/octet-stream"},  // the file itself ends mid-character
      {"caf\xE9", "application/octet-stream"},  // Latin-1, not UTF-8
      {"a\0b"s, "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x1C"
       "ftypavif"s,
       "image/avif"},
      {"\0\0\0\x18"
       "ftypmp42"s,
       "video/mp4"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
  };
  for (const auto& [head, type] : cases) EXPECT_EQ(DetectContentType(head), type) << head;
}

TEST(HTTPDateTest, FormatAndParse) {
  const Clock::time_point time = Clock::time_point(std::chrono::seconds(1136214245));
  EXPECT_EQ(FormatHTTPDate(time), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The fraction is cut off, not rounded: 999 ms still print as second 05.
  EXPECT_EQ(FormatHTTPDate(time + std::chrono::milliseconds(999)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(Clock::time_point()), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The three date forms HTTP defines, all for the same moment. The second has a two-digit year,
  // and the third pads the day with a space and names no zone.
  const std::string forms[] = {
      "Mon, 02 Jan 2006 15:04:05 GMT",
      "Monday, 02-Jan-06 15:04:05 GMT",
      "Mon Jan  2 15:04:05 2006",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ParseHTTPDate(form), time);
    // A date cut short is no date.
    for (size_t n = 0; n < form.size(); ++n) {
      EXPECT_FALSE(ParseHTTPDate(form.substr(0, n)).has_value()) << form.substr(0, n);
    }
  }
  // Two-digit years can fall in either century: 94 is read as 1994, while 06 above is 2006.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"),
            ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(ParseHTTPDate("Thu Feb 29 00:00:00 2024"),
            ParseHTTPDate("Thu, 29 Feb 2024 00:00:00 GMT"));
  // Round trip through the text, over years, months and days of every length.
  for (int64_t s = -86400LL * 365 * 60; s < 86400LL * 365 * 200; s += 86400LL * 37 + 3661) {
    // Each step is 37 days, 1 hour, 1 minute and 1 second, so all the fields of the date keep
    // changing. The walk starts about 60 years before 1970, which covers negative times too.
    const Clock::time_point t = Clock::time_point(std::chrono::seconds(s));
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << FormatHTTPDate(t);
  }
}

TEST(HTTPDateTest, Rejects) {
  // Each text is close to a valid form but breaks one rule: zone, trailing space, letter case,
  // padding, a field out of range, or the year length of another form. 2006 is no leap year, so
  // its 29 February is refused as well.
  const std::string_view cases[] = {
      "",
      "Mon, 02 Jan 2006 15:04:05 UTC",
      "Mon, 02 Jan 2006 15:04:05 GMT ",
      "mon, 02 Jan 2006 15:04:05 GMT",
      "Mon, 2 Jan 2006 15:04:05 GMT",
      "Mon, 02 January 2006 15:04:05 GMT",
      "Mon, 32 Jan 2006 15:04:05 GMT",
      "Mon, 29 Feb 2006 15:04:05 GMT",
      "Mon, 02 Jan 2006 24:00:00 GMT",
      "Mon, 02 Jan 2006 15:60:05 GMT",
      "Mon, 02 Jan 2006 15:04:61 GMT",
      "Mon, 02 Jan 06 15:04:05 GMT",
      "Mon, 02-Jan-06 15:04:05 GMT",
      "Monday, 02-Jan-2006 15:04:05 GMT",
      "Mon Jan 2 15:04:05 2006",
      "Mon Jan 02 15:04:05 06",
      "2006-01-02T15:04:05Z",
  };
  for (std::string_view text : cases) EXPECT_FALSE(ParseHTTPDate(text).has_value()) << text;
}

}  // namespace
}  // namespace kd::http
