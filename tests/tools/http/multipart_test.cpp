/*
 * Checks that multipart form bodies are parsed into values and files, and that limits, errors and
 * temporary files behave as expected. Form writes a body with the shared boundary, a reader hands
 * it out in chosen pieces, and ParseMultipartForm works with limits that point at a temporary
 * directory made for the test. Describe turns a form into text for comparison, and Entries shows
 * which spooled files remain on disk. Small or zero file memory is used to force spooling, so that
 * clean-up has something to remove.
 */
#include "tools/http/multipart.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kd::http {
namespace {

namespace fs = std::filesystem;

// TrickyContent derives its near-misses from this value, but the one-pass test at the end spells
// out the same text without its last character, so the two must change together.
constexpr std::string_view kBoundary = "kd-7MA4YWxk";
const std::string kContentType = "multipart/form-data; boundary=" + std::string(kBoundary);

// The body with every "@@" replaced by the boundary.
std::string Form(std::string_view text) {
  // Copies the text up to each marker, then the boundary, and goes on two characters later, so
  // "--@@--" becomes "--kd-7MA4YWxk--". After the last marker find returns npos, and substr cuts
  // the oversized length down to what is left.
  std::string out;
  size_t at = 0;
  while (true) {
    size_t marker = text.find("@@", at);
    out.append(text.substr(at, marker - at));
    if (marker == std::string_view::npos) return out;
    out.append(kBoundary);
    at = marker + 2;
  }
}

// Hands out the data in reads of first bytes, then of step bytes.
class ChunkReader final : public Reader {
 public:
  // A first of 0 means that there is no special first read. With first = k and step = SIZE_MAX the
  // data arrives in two pieces, split at k, provided that the caller's buffer is large enough.
  ChunkReader(std::string data, size_t first, size_t step)
      : data_(std::move(data)), first_(first), step_(step) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // The counter goes up on each call, so first_ can apply only once. With 10 bytes of data,
    // first 3, step SIZE_MAX and a large buffer, the reads return 3, 7 and then 0, which marks the
    // end of the input.
    size_t limit = reads_++ == 0 && first_ > 0 ? first_ : step_;
    size_t n = std::min({size, limit, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t first_;
  size_t step_;
  size_t offset_ = 0;
  int reads_ = 0;
};

// The data, then an error.
class FailingReader final : public Reader {
 public:
  FailingReader(std::string data, Error error) : data_(std::move(data)), error_(std::move(error)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // The error comes only once the data has been handed out, and again on each later call. The
    // parser therefore never sees a plain end of input from this reader.
    if (data_.empty()) return Fail(error_);
    size_t n = std::min(size, data_.size());
    std::copy_n(data_.data(), n, buffer);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
  Error error_;
};

// The order of a directory listing is unspecified, so callers should rely only on the number of
// names or on checks that hold for every one of them.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Limits not set here keep their defaults, and several tests depend on that. max_memory is the
// file memory in bytes; with 0 a file that has content goes to disk.
MultipartLimits LimitsIn(const test::TempDir& dir, int64_t max_memory) {
  MultipartLimits limits;
  limits.temp_dir = dir.path();
  limits.max_memory = max_memory;
  return limits;
}

// An error is returned as text in angle brackets instead of stopping the test, so a file that
// can't be opened or read appears as a difference in the compared text.
std::string Content(const FileHeader& file) {
  auto reader = file.Open();
  if (!reader) return "<" + reader.error().Message() + ">";
  auto content = ReadAll(**reader, SIZE_MAX);
  return content ? *content : "<" + content.error().Message() + ">";
}

// The form as text, one line per value and per file, for comparisons that show what differs.
std::string Describe(const MultipartForm& form) {
  // The expected texts list names in sorted order, not in the order of the body, while entries
  // under one name keep the order in which they arrived. PrintToString escapes line ends, which
  // keeps each value or file on a single line.
  std::string out;
  for (const auto& [name, values] : form.value) {
    out += "value " + name + ":";
    for (const auto& v : values) out += " " + testing::PrintToString(v);
    out += "\n";
  }
  for (const auto& [name, files] : form.file) {
    for (const auto& f : files) {
      out +=
          fmt::format("file {}: {} type={} size={} {} {}\n", name,
                      testing::PrintToString(f->filename), f->header.Get("Content-Type"), f->size,
                      f->in_memory() ? "memory" : "disk", testing::PrintToString(Content(*f)));
    }
  }
  return out;
}

// Parses the body through a reader that returns it whole, one that returns 1 byte at a time and
// readers that split it at every offset; each must give the expected form and leave no file.
void ExpectSameFormEveryWay(const std::string& body, int64_t max_memory,
                            const std::string& expected) {
  // Holds factories and not readers, since a reader is used up by one parse. They capture body by
  // reference, which is fine because they don't outlive this call.
  std::vector<std::pair<std::string, std::function<std::unique_ptr<Reader>()>>> readers;
  readers.emplace_back("whole", [&] { return std::make_unique<StringBody>(body); });
  readers.emplace_back("1-byte", [&] { return std::make_unique<ChunkReader>(body, 1, 1); });
  // There is one parse for every inner offset, so the total work grows with the square of the body
  // length; keep bodies passed here to a few kilobytes. k is captured by value because the loop
  // variable is gone by the time the factory runs.
  for (size_t k = 1; k < body.size(); ++k) {
    readers.emplace_back(fmt::format("split at {}", k),
                         [&, k] { return std::make_unique<ChunkReader>(body, k, SIZE_MAX); });
  }
  for (const auto& [name, make_reader] : readers) {
    test::TempDir dir;
    auto reader = make_reader();
    auto form = ParseMultipartForm(*reader, kContentType, LimitsIn(dir, max_memory));
    ASSERT_TRUE(form) << name << ": " << form.error().Message();
    EXPECT_EQ(Describe(**form), expected) << name;
    // Destroying the form is what removes its spooled files, so this must come after Describe,
    // which reads them, and before the directory is checked.
    form->reset();
    EXPECT_TRUE(Entries(dir.path()).empty()) << name;
  }
}

// Content that holds near-misses of the delimiter: they must stay content.
std::string TrickyContent() {
  const std::string b(kBoundary);
  std::string out = "start";
  out += "\r\n--" + b.substr(0, b.size() - 1) + "\r\n";              // the boundary cut short
  out += "\r\n--" + b + "X\r\n";                                     // followed by other text
  out += "\r\n--" + b + "-x";                                        // a single dash
  out += "--" + b + "\r\n";                                          // not after a line end
  out += "\n--" + b + " \tx\r\n";                                    // padding, then text
  // The NUL is appended as a char because a string literal holding it would end there when
  // converted. It splits the boundary after "kd-", so code that stops comparing at a NUL would be
  // caught.
  out += "\r\r\n--" + b.substr(0, 3) + '\0' + b.substr(3) + "\r\n";  // a NUL inside
  out += "\r\n--" + b + std::string(300, ' ') + "\r\n";              // more padding than allowed
  return out + "end";
}

TEST(MultipartTest, ParsesValuesAndFilesWhateverTheReads) {
  const std::string tricky = TrickyContent();
  // The tricky content is joined outside Form because it already contains the real boundary. Two
  // parts have an empty filename: "anon" has data and is kept as a file, "blank" has none and is
  // dropped. The delimiter in the epilogue must not start a part, since parsing ends at the
  // closing one. The lower-case header name checks that case is ignored.
  std::string body =
      Form(
          "preamble, ignored\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"a\"\r\n"
          "\r\n"
          "1\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"b\"\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "\r\n"
          "two\r\nlines\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"a\"\r\n"
          "\r\n"
          "3\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"docs\"; filename=\"small.txt\"\r\n"
          "Content-Type: text/plain\r\n"
          "\r\n"
          "hello\r\n"
          "--@@\r\n"
          "content-disposition: form-data; name=\"docs\"; filename=\"tricky.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n"
          "\r\n") +
      tricky +
      Form(
          "\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"empty\"; filename=\"empty.txt\"\r\n"
          "\r\n"
          "\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"more\"; filename=\"twelve\"\r\n"
          "\r\n"
          "twelve bytes\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"anon\"; filename=\"\"\r\n"
          "\r\n"
          "data\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"blank\"; filename=\"\"\r\n"
          "Content-Type: application/octet-stream\r\n"
          "\r\n"
          "\r\n"
          "--@@\r\n"
          "Content-Disposition: attachment; name=\"skipped\"\r\n"
          "\r\n"
          "not a form field\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"\"\r\n"
          "\r\n"
          "no name\r\n"
          "--@@\r\n"
          "\r\n"
          "no header at all\r\n"
          "--@@\r\n"
          "Content-Disposition: form-data; name=\"c\"\r\n"
          "\r\n"
          "\r\n"
          "--@@--\r\n"
          "epilogue\r\n--@@\r\nignored too");
  // 16 bytes of file memory: "hello" (5) stays, the tricky file spools, the empty one takes
  // nothing, "twelve bytes" would make 17 and spools, "data" stays. The blank file input, the
  // attachment and the sections without a name leave nothing.
  std::string expected =
      "value a: \"1\" \"3\"\n"
      "value b: \"two\\r\\nlines\"\n"
      "value c: \"\"\n"
      "file anon: \"\" type= size=4 memory \"data\"\n"
      "file docs: \"small.txt\" type=text/plain size=5 memory \"hello\"\n" +
      fmt::format(
          "file docs: \"tricky.bin\" type=application/octet-stream "
          "size={} disk {}\n",
          tricky.size(), testing::PrintToString(tricky)) +
      "file empty: \"empty.txt\" type= size=0 memory \"\"\n"
      "file more: \"twelve\" type= size=12 disk \"twelve bytes\"\n";
  ExpectSameFormEveryWay(body, 16, expected);
}

TEST(MultipartTest, AcceptsBareLineFeedsAndPadding) {
  // The "\r\n" inside the value stays because no delimiter follows it, while the "\n" before the
  // delimiter belongs to the delimiter and is cut, leaving "x\r\ny". The closing delimiter also
  // has to be recognised when the input ends right after it, without a line end.
  std::string body = Form(
      "--@@ \t\n"
      "Content-Disposition: form-data; name=\"a\"\n"
      "\n"
      "x\r\ny\n"
      "--@@\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\n"
      "\n"
      "content\n"
      "--@@--");
  ExpectSameFormEveryWay(body, 1 << 20,
                         "value a: \"x\\r\\ny\"\n"
                         "file f: \"f.txt\" type= size=7 memory \"content\"\n");
}

TEST(MultipartTest, EmptyFormAndSpooledFilesRemovedWithTheForm) {
  test::TempDir dir;
  // A body with only the closing delimiter is a valid form without parts, not an error.
  StringBody empty(Form("--@@--"));
  auto none = ParseMultipartForm(empty, kContentType, LimitsIn(dir, 0));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE((*none)->value.empty() && (*none)->file.empty());

  StringBody body(Form(
      "--@@\r\nContent-Disposition: form-data; name=\"f\"; filename=\"1\"\r\n\r\none\r\n"
      "--@@\r\nContent-Disposition: form-data; name=\"f\"; filename=\"2\"\r\n\r\ntwo\r\n--@@--"));
  auto form = ParseMultipartForm(body, kContentType, LimitsIn(dir, 0));
  ASSERT_TRUE(form) << form.error().Message();
  // With no file memory both three-byte files spool, one temporary file each.
  auto entries = Entries(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& name : entries) {
    EXPECT_TRUE(name.starts_with("multipart-")) << name;
    // The comparison is exact, so a permission bit for the group or for others fails it as well.
    EXPECT_EQ(fs::status(dir.Join(name)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // This reference is used again after RemoveAll, which therefore has to delete the files on disk
  // but leave the FileHeader objects in the form.
  const FileHeader& second = *(*form)->file["f"][1];
  EXPECT_EQ(Content(second), "two");
  EXPECT_EQ(fs::path(second.temp_path()).parent_path(), fs::path(dir.path()));

  (*form)->RemoveAll();
  EXPECT_TRUE(Entries(dir.path()).empty());
  // The header still names its temporary file, so opening it now must report that the file doesn't
  // exist.
  auto reopened = second.Open();
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().Is(ErrNotExist())) << reopened.error().Message();
  (*form)->RemoveAll();  // twice is fine
}

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // or the error
    bool ok;
  };
  // The three kinds of parameter error are distinct: no boundary parameter at all, a header that
  // can't be parsed, and a well-formed value that may not be a boundary. That is why an unquoted
  // empty value is malformed but a quoted empty one is an invalid boundary. 70 characters is the
  // longest accepted length, and 71 is refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", true},
      {"multipart/form-data;boundary=\"a b:c=?\"", "a b:c=?", true},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=xyz ; x=\"y;z\"", "xyz", true},
      {"multipart/form-data; boundary=\"q\\\"uote\"", "q\"uote", true},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), true},
      {"multipart/mixed; boundary=abc", "request Content-Type isn't multipart/form-data", false},
      {"text/plain", "request Content-Type isn't multipart/form-data", false},
      {"", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; boundary=\"abc", "multipart: malformed Content-Type", false},
      {"multipart/form-data; boundary=", "multipart: malformed Content-Type", false},
      {"multipart/form-data; boundary=a; boundary=b", "multipart: malformed Content-Type", false},
      {"multipart/form-data; boundary=\"\"", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "multipart: invalid boundary",
       false},
      {"multipart/form-data; boundary=\"ab \"", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=\"a\tb\"", "multipart: invalid boundary", false},
  };
  for (const auto& c : cases) {
    auto boundary = MultipartBoundary(c.content_type);
    if (c.ok) {
      ASSERT_TRUE(boundary) << c.content_type << ": " << boundary.error().Message();
      EXPECT_EQ(*boundary, c.boundary) << c.content_type;
    } else {
      ASSERT_FALSE(boundary) << c.content_type;
      EXPECT_EQ(boundary.error().Message(), c.boundary) << c.content_type;
    }
  }
  // The parser checks the content type before reading anything.
  StringBody body(Form("--@@--"));
  // The body would parse as an empty form, so the failure can only come from the content type.
  auto form = ParseMultipartForm(body, "multipart/form-data");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Message(), "no multipart boundary param in Content-Type");
}

TEST(MultipartTest, FileNamesKeepTheirLastElementOnly) {
  struct Case {
    std::string params;  // after `form-data; name="f"; `
    std::string filename;
  };
  // Both kinds of slash separate elements, and control characters are dropped. An extended
  // filename* wins over filename in either order, but one with an unsupported charset or a bad
  // percent escape gives way to the plain name. The path rule applies after decoding: %2E%2E turns
  // into ".." and then into an empty name. One literal is split after \x7F because the following
  // "c" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"filename=\"a/b/c.txt\"", "c.txt"},
      {"filename=\"..\\x\\y.png\"", "y.png"},
      {"filename=\"C:\\Users\\me\\photo.jpg\"", "photo.jpg"},
      {"filename=\"/etc/passwd\"", "passwd"},
      {"filename=\"dir/\"", ""},
      {"filename=\"..\"", ""},
      {"filename=\".\"", ""},
      {"filename=\"a/..\"", ""},
      {"filename=plain.txt", "plain.txt"},
      {"filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"filename=\"a\\\\b.txt\"", "b.txt"},
      {"filename=\"a\tb\x7F"
       "c\x01.txt\"",
       "abc.txt"},
      {"filename*=UTF-8''a%0D%0Ab.txt", "ab.txt"},
      {"filename*=utf-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"filename*=UTF-8''%2E%2E", ""},
      {"filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      {"filename*=ISO-8859-1'fr'caf%E9.txt; filename=\"cafe.txt\"", "caf\xC3\xA9.txt"},
      {"filename=\"fallback.txt\"; filename*=KOI8-R''x", "fallback.txt"},
      {"filename=\"fallback.txt\"; filename*=UTF-8''bad%zz", "fallback.txt"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    StringBody body(Form("--@@\r\nContent-Disposition: form-data; name=\"f\"; " + c.params +
                         "\r\n\r\nx\r\n--@@--"));
    auto form = ParseMultipartForm(body, kContentType, LimitsIn(dir, 1 << 20));
    ASSERT_TRUE(form) << c.params << ": " << form.error().Message();
    // Since the part has content, it stays in the form even when its name is reduced to nothing.
    ASSERT_EQ((*form)->file["f"].size(), 1u) << c.params;
    const std::string& filename = (*form)->file["f"][0]->filename;
    EXPECT_EQ(filename, c.filename) << c.params;
    // The cast matters where char is signed: a UTF-8 byte such as 0xE2 would be negative and
    // wrongly count as a control character.
    EXPECT_FALSE(std::any_of(filename.begin(), filename.end(), [](char ch) {
      return ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    })) << c.params;
  }
}

// A file part that spools (the tests below allow no file memory), so that a failure after it has
// a temporary file to remove.
const std::string kSpooledFile = Form(
    "--@@\r\nContent-Disposition: form-data; name=\"up\"; filename=\"up.bin\"\r\n\r\n"
    "spooled content\r\n");

// Produces count value parts and then the closing delimiter, which a caller has to cut off before
// it can append more parts.
std::string ManyValues(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += Form("--@@\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n");
  }
  return body + Form("--@@--");
}

TEST(MultipartTest, BadInputFailsAndLeavesNoFile) {
  std::string fields;
  // 101 fields must exceed the default limit, because this test leaves max_part_header_fields
  // unchanged. The cases with the 1 MiB header line and the 10 000 parts rely on defaults in the
  // same way.
  for (int i = 0; i < 101; ++i) fields += "X-Field: v\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // contained in the message
  };
  const std::vector<Case> cases = {
      {"empty body", "", "multipart: unexpected EOF"},
      {"garbage", "no delimiter anywhere\r\n--other\r\n", "multipart: unexpected EOF"},
      {"no closing delimiter", kSpooledFile + Form("--@@\r\n\r\nvalue\r\n"),
       "multipart: unexpected EOF"},
      {"ends inside a file",
       kSpooledFile + Form("--@@\r\nContent-Disposition: form-data; "
                           "name=\"f\"; filename=\"f\"\r\n\r\nhalf"),
       "multipart: unexpected EOF"},
      {"ends inside a header", kSpooledFile + Form("--@@\r\nContent-Disposition: form-da"),
       "multipart: unexpected EOF"},
      {"ends after a delimiter", kSpooledFile + Form("--@@"), "multipart: unexpected EOF"},
      {"ends after one dash", kSpooledFile + Form("--@@-"), "multipart: unexpected EOF"},
      {"ends in padding", kSpooledFile + Form("--@@  \r"), "multipart: unexpected EOF"},
      {"1 MiB header line", kSpooledFile + Form("--@@\r\nX-Long: ") + std::string(1 << 20, 'a'),
       "multipart: part header too large"},
      {"too many header fields", kSpooledFile + Form("--@@\r\n") + fields + "\r\n",
       "multipart: too many header fields in a part"},
      {"10 000 parts", kSpooledFile + ManyValues(10000), "multipart: too many parts"},
      {"header line without colon", kSpooledFile + Form("--@@\r\nNo colon\r\n\r\nx\r\n--@@--"),
       "multipart: malformed header line"},
      {"header name with a space", kSpooledFile + Form("--@@\r\nBad Name: v\r\n\r\nx\r\n--@@--"),
       "multipart: malformed header line"},
      {"folded header line", kSpooledFile + Form("--@@\r\nX-A: v\r\n  more\r\n\r\nx\r\n--@@--"),
       "multipart: folded header line"},
      {"unterminated quote",
       kSpooledFile + Form("--@@\r\nContent-Disposition: form-data; name=\"x\r\n\r\nx\r\n--@@--"),
       "multipart: malformed Content-Disposition"},
      {"parameter given twice",
       kSpooledFile +
           Form("--@@\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--@@--"),
       "multipart: malformed Content-Disposition"},
      {"value past the memory limits",
       kSpooledFile + Form("--@@\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n") +
           std::string(5000, 'v') + Form("\r\n--@@--"),
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    // Reading one byte at a time puts the failure at every possible state of the parser's buffer,
    // while SIZE_MAX lets it see as much as its buffer takes; both must give the same error.
    for (size_t step : {size_t{1}, SIZE_MAX}) {
      test::TempDir dir;
      MultipartLimits limits = LimitsIn(dir, 0);
      // Lowered so that the last case, a value of 5000 bytes, goes past it.
      limits.max_value_bytes = 4096;
      ChunkReader reader(c.body, step, step);
      auto form = ParseMultipartForm(reader, kContentType, limits);
      ASSERT_FALSE(form) << c.name;
      EXPECT_NE(form.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << form.error().Message();
      // A failed parse returns no form that could clean up, so the parser itself must have removed
      // the file spooled before the error.
      EXPECT_TRUE(Entries(dir.path()).empty()) << c.name;
    }
  }
}

TEST(MultipartTest, ReaderErrorsAreWrapped) {
  test::TempDir dir;
  const Error broken = Error::Sentinel("connection reset");
  // The data stops in the middle of a second file, so the error strikes with one spooled file
  // complete and another begun; neither may remain. The original error must still be found by Is,
  // although the message gains a prefix.
  FailingReader reader(kSpooledFile + Form("--@@\r\nContent-Disposition: form-data; "
                                           "name=\"f\"; filename=\"f\"\r\n\r\nhalf"),
                       broken);
  auto form = ParseMultipartForm(reader, kContentType, LimitsIn(dir, 0));
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().Is(broken));
  EXPECT_EQ(form.error().Message(), "multipart: connection reset");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(MultipartTest, LimitsHoldAtTheirValueAndFailPastIt) {
  const std::string value_part =
      Form("--@@\r\nContent-Disposition: form-data; name=\"v\"\r\nX-A: 1\r\n\r\n12345\r\n");
  // Counts from the byte after the delimiter's line end up to the content, so line ends and the
  // blank line are included: 40 + 2 for the disposition, 6 + 2 for X-A and 2 for the blank line
  // make 52.
  const size_t header_bytes = value_part.find("12345") - value_part.find("\r\n") - 2;
  struct Case {
    std::string name;
    std::string body;
    std::function<void(MultipartLimits&, int)> set;  // the limit, at its value or one below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"max_parts", value_part + value_part + value_part + Form("--@@--"),
       [](MultipartLimits& l, int slack) { l.max_parts = 3 - slack; }, "multipart: too many parts"},
      {"max_part_header_bytes", value_part + Form("--@@--"),
       [&](MultipartLimits& l, int slack) { l.max_part_header_bytes = header_bytes - slack; },
       "multipart: part header too large"},
      {"max_part_header_fields", value_part + Form("--@@--"),
       [](MultipartLimits& l, int slack) { l.max_part_header_fields = 2 - slack; },
       "multipart: too many header fields in a part"},
      // The name "v" and its five bytes.
      {"max_value_bytes", value_part + Form("--@@--"),
       [](MultipartLimits& l, int slack) { l.max_value_bytes = 6 - slack; },
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    // Slack 0 sets the limit to exactly what the body needs, which must pass; slack 1 sets it one
    // lower, which must fail. For max_value_bytes that means 6 and then 5.
    for (int slack : {0, 1}) {
      test::TempDir dir;
      MultipartLimits limits = LimitsIn(dir, 0);
      c.set(limits, slack);
      StringBody body(c.body);
      auto form = ParseMultipartForm(body, kContentType, limits);
      if (slack == 0) {
        EXPECT_TRUE(form) << c.name << ": " << form.error().Message();
      } else {
        ASSERT_FALSE(form) << c.name;
        EXPECT_EQ(form.error().Message(), c.error) << c.name;
      }
    }
  }

  // max_memory decides where a 10-byte file goes, not whether the form parses; so does what the
  // whole budget has left once the file's name and header fields (1 + 19 + 33 bytes) are counted.
  struct Where {
    int64_t max_memory;
    int64_t max_value_bytes;
    bool in_memory;
  };
  // The numbers fit a whole budget that is the sum of both limits: 10 + 53 leaves exactly 10 bytes
  // after the 53 for name and header, so the file stays in memory, but 10 + 52 leaves 9 and it
  // goes to disk. In the second case max_memory alone is too small.
  for (const Where& c : {Where{10, 1 << 20, true}, Where{9, 1 << 20, false}, Where{10, 53, true},
                         Where{10, 52, false}}) {
    test::TempDir dir;
    MultipartLimits limits = LimitsIn(dir, c.max_memory);
    limits.max_value_bytes = c.max_value_bytes;
    StringBody body(
        Form("--@@\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"
             "0123456789\r\n--@@--"));
    auto form = ParseMultipartForm(body, kContentType, limits);
    ASSERT_TRUE(form) << c.max_memory << "/" << c.max_value_bytes << ": " << form.error().Message();
    const FileHeader& file = *(*form)->file["f"][0];
    EXPECT_EQ(file.in_memory(), c.in_memory) << c.max_memory << "/" << c.max_value_bytes;
    // The content must read back the same whether it was kept in memory or spooled.
    EXPECT_EQ(Content(file), "0123456789");
  }
}

TEST(MultipartTest, HostileShapesParseInOnePass) {
  test::TempDir dir;
  // Each limit is raised to let the large input through: 64 MiB for a file of about 4 MiB, 2 MiB
  // for a header line of about 1 MiB, and exactly as many parts as the body holds.
  MultipartLimits limits = LimitsIn(dir, 64 << 20);
  limits.max_parts = 10000;
  limits.max_part_header_bytes = 2 << 20;

  // Every 33-byte piece holds a boundary without its last character and a full boundary followed
  // by "X". A parser that started over at each near-miss would make this test very slow, though no
  // time limit is checked.
  std::string near_misses;
  while (near_misses.size() < (4 << 20)) near_misses += Form("\r\n--kd-7MA4YWx\n\n\r\r\n--@@X");
  std::string long_header(1 << 20, 'h');
  std::string body = ManyValues(9998);
  // Cuts off the closing delimiter so that two more parts can follow; 9998 values, the file and
  // the part with the long header make 10000, the limit set above.
  body.resize(body.size() - Form("--@@--").size());
  body += Form("--@@\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n") +
          near_misses + Form("\r\n--@@\r\nX-Long: ") + long_header +
          Form("\r\nContent-Disposition: form-data; name=\"long\"\r\n\r\nok\r\n--@@--");
  StringBody reader(body);
  auto form = ParseMultipartForm(reader, kContentType, limits);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ((*form)->value["v"].size(), 9998u);
  EXPECT_EQ((*form)->value["long"], std::vector<std::string>{"ok"});
  EXPECT_EQ(Content(*(*form)->file["f"][0]), near_misses);
}

}  // namespace
}  // namespace kd::http
