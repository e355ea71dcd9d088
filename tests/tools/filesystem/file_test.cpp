// Files before they are stored: their names, their sources, content sniffing, and uploads.
#include "tools/filesystem/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <regex>

#include "support/test_support.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/samples.h"
#include "tools/filesystem/sniff.h"
#include "tools/filesystem/store_fixture.h"

namespace kd::filesystem {
namespace {

// These tests follow a file from its source to the store. The first ones build files from bytes
// and from a path and check the generated name, the kept original name, the size and the reader.
// The next ones check DetectMimeType, by itself and from many threads at once. The upload tests
// then pass such files, raw bytes and multipart headers to system_ and read back content and
// attributes. Generated names hold random parts, so they are matched by pattern and not compared
// as text; kRandom is the pattern of one such part.
constexpr std::string_view kRandom = "[a-z0-9]{10}";

// Puts a backslash before each character that has a meaning in a regular expression; in the
// replacement, $& stands for the matched character. "a.txt" becomes "a\.txt", and the placeholder
// {r} becomes "\{r\}".
std::string Escaped(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(FileTest, NamesAreNormalised) {
  struct Case {
    std::string original;
    std::string content;
    std::string pattern;  // the random parts written as {r}
  };
  const std::string long_extension = ".abcdefghijklmnopqrstuvwxyz0123";  // 31 bytes
  // The rows show the rules at work. A name of one character or none gets a random part in front,
  // as "a" does. A missing extension is taken from the content, .png for the image and .txt for
  // words. Unwanted characters drop out of an extension, so "t$x%t" becomes "txt". An extension of
  // 31 bytes keeps its last 20: substr(11) drops the dot and the ten letters a to j. A stem of 150
  // letters is cut to 100.
  const std::vector<Case> cases = {
      {"My Photo.JPG", "x", "my_photo_{r}.JPG"},
      {"archive.tar.gz", "x", "archive_{r}.tar.gz"},
      {"photo.v2.jpg", "x", "photo_{r}.v2.jpg"},
      {"ContentTypeFile-Name.t$x%t", "x", "content_type_file_name_{r}.txt"},
      {"a", std::string(test::kTinyPNG), "a{r}_{r}.png"},
      {"no extension", "plain words", "no_extension_{r}.txt"},
      {"x" + long_extension, "x", "x{r}_{r}." + long_extension.substr(11)},
      {".hidden", "x", "{r}_{r}.hidden"},
      {std::string(150, 'A') + ".txt", "x", std::string(100, 'a') + "_{r}.txt"},
      {"\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.png", "x", "{r}_{r}.png"},
      {"../../etc/passwd", "x", "{r}_{r}..etcpasswd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    auto file = NewFileFromBytes(c.content, c.original);
    ASSERT_TRUE(file) << file.error().Message();
    // Escaping has to come first. If {r} were replaced before it, the brackets and braces of
    // kRandom would be escaped as well and match literally.
    std::string pattern = Escaped(c.pattern);
    pattern = std::regex_replace(pattern, std::regex(R"(\\\{r\\\})"), std::string(kRandom));
    // regex_match needs the whole name to fit, so extra characters at either end fail the case.
    EXPECT_TRUE(std::regex_match(file->name, std::regex(pattern)))
        << file->name << " ~ " << pattern;
    EXPECT_EQ(file->original_name, c.original);
    EXPECT_EQ(file->size, static_cast<int64_t>(c.content.size()));
  }
  // Every name is new.
  EXPECT_NE(NewFileFromBytes("x", "same.txt")->name, NewFileFromBytes("x", "same.txt")->name);
}

TEST(FileTest, ConstructorsTakeSizeAndNameFromTheirSource) {
  auto empty = NewFileFromBytes("", "a.txt");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "cannot create an empty file");

  kd::test::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before it is read. Two lines of 4 bytes make the 8 expected below.
  std::ofstream(dir.Join("report.csv")) << "a,b\n1,2\n";
  auto from_path = NewFileFromPath(dir.Join("report.csv"));
  ASSERT_TRUE(from_path) << from_path.error().Message();
  EXPECT_EQ(from_path->original_name, "report.csv");
  EXPECT_EQ(from_path->size, 8);
  EXPECT_TRUE(from_path->name.starts_with("report_"));
  const boost::json::object map = from_path->AsMap();
  EXPECT_EQ(map.at("name").as_string(), from_path->name);
  EXPECT_EQ(map.at("originalName").as_string(), "report.csv");
  EXPECT_EQ(map.at("size").as_int64(), 8);
  EXPECT_FALSE(NewFileFromPath(dir.Join("missing.csv")));
  // A path that exists but is a folder is refused just like a missing one.
  EXPECT_FALSE(NewFileFromPath(dir.path()));

  // Each open starts again from the first byte, and streams can go back.
  auto stream = from_path->reader->Open();
  ASSERT_TRUE(stream);
  char head[3];
  // Reading 3 bytes first moves the stream off its start; after the seek all 8 bytes must come out
  // again.
  ASSERT_EQ((*stream)->Read(head, 3), 3u);
  EXPECT_EQ((*stream)->Seek(0, SEEK_SET), 0);
  EXPECT_EQ(http::ReadAll(**stream, 100), "a,b\n1,2\n");
}

TEST(FileTest, ContentTypesAreSniffedWithTheirAliases) {
  // The samples hold zero bytes, so their lengths are given explicitly; a plain literal would end
  // at the first zero. The WAV comes to 4 + 40 = 44 bytes.
  std::string wav = "RIFF";
  wav += std::string(
      "\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0"
      "data\0\0\0\0",
      40);
  const std::string ico =
      std::string("\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0\x68\x04\0\0\x16\0\0\0", 22) +
      std::string(40, '\0');
  struct Case {
    std::string content;
    std::string type;
    std::string extension;
    std::string alias;  // "" when none is checked
  };
  // Bytes that match no known format give application/octet-stream with an empty extension, not an
  // error.
  const std::vector<Case> cases = {
      {std::string(test::kTinyPNG), "image/png", ".png", ""},
      {"GIF89a\x01\0\x01\0\0\0\0;", "image/gif", ".gif", ""},
      {std::string(test::kPDF), "application/pdf", ".pdf", "application/x-pdf"},
      {std::string(test::kSVG), "image/svg+xml", ".svg", ""},
      {wav, "audio/wav", ".wav", "audio/x-wav"},
      {ico, "image/x-icon", ".ico", "image/vnd.microsoft.icon"},
      {"hello, world\n", "text/plain; charset=utf-8", ".txt", ""},
      {std::string("\x00\x01\x02\x03\xfe\xff", 6), "application/octet-stream", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto type = DetectMimeType(c.content);
    ASSERT_TRUE(type) << type.error().Message();
    EXPECT_EQ(type->type, c.type);
    EXPECT_EQ(type->extension, c.extension);
    // Is must accept the full type as reported, including a parameter such as charset, and the
    // aliases below.
    EXPECT_TRUE(type->Is(c.type));
    if (!c.alias.empty()) {
      EXPECT_TRUE(type->Is(c.alias));
    }
  }
  EXPECT_FALSE(DetectMimeType(test::kTinyPNG)->Is("image/jpeg"));
}

// Many more detections at once than the library has handles: each waits its turn and gets the
// right answer.
TEST(MimeTypeTest, ConcurrentDetectionsShareTheHandles) {
  // The counter is atomic because 24 threads raise it. A failed or wrong detection simply leaves
  // it short of the total.
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto type = DetectMimeType(test::kTinyPNG);
        if (type && type->type == "image/png") ++right;
      }
    });
  }
  // The threads refer to the counter by reference, so they are all joined before it is read and
  // before it goes out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 24 * 20);
}

using UploadTest = test::StoreTest;

TEST_F(UploadTest, StoresFilesWithTheirTypeAndOriginalName) {
  auto file = NewFileFromBytes(std::string(test::kTinyPNG), "pixel.png");
  ASSERT_TRUE(file);
  // The key is the caller's choice. The generated name is used here as its last part, and the same
  // key is needed again to read the object back.
  ASSERT_TRUE(system_->UploadFile(*file, "records/" + file->name));
  auto attributes = system_->Attributes("records/" + file->name);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->content_type, "image/png");
  EXPECT_EQ(attributes->metadata.at("original-filename"), "pixel.png");
  EXPECT_EQ(Stored("records/" + file->name), test::kTinyPNG);

  // Raw bytes carry no file name, so the type is still detected but no original-filename is
  // recorded.
  ASSERT_TRUE(system_->Upload(test::kSVG, "raw.svg"));
  EXPECT_EQ(system_->Attributes("raw.svg")->content_type, "image/svg+xml");
  EXPECT_TRUE(system_->Attributes("raw.svg")->metadata.empty());

  // The original name is kept to 255 bytes, never cutting a character in two.
  const std::string long_name = std::string(254, 'n') + "\xC3\xA9" + ".txt";
  // The é takes bytes 255 and 256. A plain cut at 255 would keep half of it, so the name ends
  // after the 254 letters before it.
  auto named = NewFileFromBytes("text", long_name);
  ASSERT_TRUE(named);
  ASSERT_TRUE(system_->UploadFile(*named, "long.txt"));
  EXPECT_EQ(system_->Attributes("long.txt")->metadata.at("original-filename"),
            std::string(254, 'n'));
}

TEST_F(UploadTest, StoresMultipartFilesHeldInMemoryOrSpooled) {
  // 7 + 5000 + 1 = 5008 bytes, chosen to lie between the two memory limits used below.
  const std::string content = "column\n" + std::string(5000, 'v') + "\n";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"Data Sheet.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n" +
      content + "\r\n--XyZ--\r\n";
  // With 1 MiB the part stays in memory; with 100 bytes it goes to a file in temp_dir. Everything
  // after parsing must behave the same in both rounds.
  for (const int64_t max_memory : {int64_t{1} << 20, int64_t{100}}) {
    SCOPED_TRACE(max_memory);
    // Parsing consumes the reader, so each round makes a new one over the same body.
    http::StringBody reader(body);
    http::MultipartLimits limits;
    limits.max_memory = max_memory;
    limits.temp_dir = dir_.path();
    auto form = http::ParseMultipartForm(reader, "multipart/form-data; boundary=XyZ", limits);
    ASSERT_TRUE(form) << form.error().Message();
    const std::shared_ptr<http::FileHeader> header = (*form)->file.at("doc").front();
    EXPECT_EQ(header->in_memory(), max_memory > 100);

    auto file = NewFileFromMultipart(header);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->original_name, "Data Sheet.csv");
    EXPECT_EQ(file->size, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(file->name.starts_with("data_sheet_") && file->name.ends_with(".csv"));
    ASSERT_TRUE(system_->UploadFile(*file, "a/" + file->name));
    EXPECT_EQ(Stored("a/" + file->name), content);

    // The same header was already read through the File above, so its content has to open again
    // from the start. This call takes the original name from the header itself.
    ASSERT_TRUE(system_->UploadMultipart(*header, "b/sheet.csv"));
    EXPECT_EQ(Stored("b/sheet.csv"), content);
    auto attributes = system_->Attributes("b/sheet.csv");
    EXPECT_EQ(attributes->metadata.at("original-filename"), "Data Sheet.csv");
    // Just the text/ family is required, so the check does not depend on which text type is
    // recorded for CSV.
    EXPECT_TRUE(attributes->content_type.starts_with("text/")) << attributes->content_type;
  }
}

}  // namespace
}  // namespace kd::filesystem
