// Record files over loopback: the real executable on the seeded data of crud_fixture.h with a
// "docs" collection of file fields made by the test, multipart uploads, the storage folder on
// disk, downloads and thumbnails.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "support/crud_fixture.h"
#include "support/multipart_body.h"
#include "support/served_keldra.h"
#include "support/test_support.h"
#include "tools/filesystem/samples.h"

namespace kd {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Sends uploads, updates and downloads to a running server and compares what it answers with what
// lies in its storage folder. The suite setup creates the docs collection and a view over it once,
// and keeps the collection's id because Folder needs it to find a record's files on disk. Each
// test makes its own record through Send, reads the stored names from the answer with Names, and
// looks for those names on disk or fetches them by URL. The unique title index spans the whole
// collection, so a new test needs a title that no other test uses.
const std::string kPNG(filesystem::test::kTinyPNG);

using Part = test::FormPart;
using test::Multipart;

class FilesE2E : public test::ServedSuite<FilesE2E, test::CrudData> {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, since the requests below go to the server that the base class provides.
    ServedSuite::SetUpTestSuite();
    // The field limits are what the tests push against: three files of up to 1000 bytes, PNG
    // images only, one listed thumbnail size, a single cover. The last piece uses the json
    // delimiter because the index text contains a parenthesis followed by a quote, which would end
    // a plain raw string.
    auto created = Call("POST", "/api/collections", "root",
                        R"({"name":"docs","type":"base","listRule":"","viewRule":"@request.auth.id != ''",)"
                        R"("createRule":"","updateRule":"","deleteRule":"",)"
                        R"("fields":[{"name":"title","type":"text","required":true},)"
                        R"({"name":"files","type":"file","maxSelect":3,"maxSize":1000},)"
                        R"({"name":"images","type":"file","maxSelect":2,"mimeTypes":["image/png"],"thumbs":["20x20"]},)"
                        R"({"name":"secret","type":"file","protected":true},)"
                        R"({"name":"media","type":"file","maxSelect":9},)"
                        R"({"name":"cover","type":"file","maxSelect":1}],)"
                        R"json("indexes":["CREATE UNIQUE INDEX `idx_docs_title` ON `docs` (`title`)"]})json");
    ASSERT_EQ(created.status, 200) << created.text;
    docs_id_ = std::string(created.body.at("id").as_string());
    // Made after docs, because its query reads from that collection. Its records carry the ids of
    // the docs records.
    auto view = Call("POST", "/api/collections", "root",
                     R"({"name":"doc_covers","type":"view","listRule":"","viewRule":"",)"
                     R"("viewQuery":"SELECT id, cover FROM docs"})");
    ASSERT_EQ(view.status, 200) << view.text;
  }

  // A part is a field name, a file name and the content; an empty file name marks an ordinary form
  // value such as the title. The boundary in the header must be the one Multipart writes between
  // the parts.
  static Answer Send(std::string_view method, const std::string& target,
                     const std::vector<Part>& parts, const std::string& who = "ann") {
    return Call(method, target, who, Multipart(parts), "multipart/form-data; boundary=kdboundary");
  }

  // An empty record id gives the folder of the whole collection, which count_files relies on.
  static fs::path Folder(const std::string& record_id) {
    return fs::path(cwd_->Join("qm_kd_data/storage")) / docs_id_ / record_id;
  }
  // A field that holds one file answers with a string and one that holds several with an array. An
  // empty string means no file and gives an empty list.
  static std::vector<std::string> Names(const Answer& a, const std::string& field) {
    std::vector<std::string> out;
    const auto& v = a.body.at(field);
    if (v.is_string()) {
      if (!v.as_string().empty()) out.emplace_back(v.as_string());
    } else {
      for (const auto& n : v.as_array()) out.emplace_back(n.as_string());
    }
    return out;
  }
  // Returns an empty string when the answer carries no error for the field, so a request that
  // wrongly succeeds shows up as a failed comparison and not as an exception.
  static std::string Code(const Answer& a, const std::string& field) {
    if (!a.body.is_object() || !a.body.as_object().contains("data")) return "";
    const auto& data = a.body.at("data").as_object();
    if (!data.contains(field)) return "";
    return std::string(data.at(field).at("code").as_string());
  }

  static inline std::string docs_id_;
};

TEST_F(FilesE2E, UploadsAreKeptAppendedRemovedAndLimited) {
  auto created = Send("POST", "/api/collections/docs/records",
                      {{"title", "", "first"},
                       {"files", "a.txt", "alpha"},
                       {"files", "b.txt", "beta"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  auto names = Names(created, "files");
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(Folder(id) / n)) << n;

  // The plus after the field name adds to the stored files instead of replacing them. Two and one
  // make three, the most the field allows.
  auto appended = Send("PATCH", "/api/collections/docs/records/" + id, {{"files+", "c.txt", "gamma"}});
  ASSERT_EQ(appended.status, 200) << appended.text;
  ASSERT_EQ(Names(appended, "files").size(), 3u);

  // Removing by name deletes the stored file once the update committed.
  auto removed = Call("PATCH", "/api/collections/docs/records/" + id, "ann",
                      json::serialize(json::object{{"files-", names[0]}}));
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(Names(removed, "files").size(), 2u);
  EXPECT_FALSE(fs::exists(Folder(id) / names[0]));
  EXPECT_TRUE(fs::exists(Folder(id) / names[1]));

  // Names the record does not own, too many files, too large, the wrong type: refused, and
  // nothing changes.
  auto foreign = Call("PATCH", "/api/collections/docs/records/" + id, "ann",
                      R"({"files":["someone_elses.txt"]})");
  EXPECT_EQ(Code(foreign, "files"), "validation_invalid_file") << foreign.text;
  // Two files are left after the removal, so two more would make four against a limit of three.
  auto many = Send("PATCH", "/api/collections/docs/records/" + id,
                   {{"files+", "d.txt", "d"}, {"files+", "e.txt", "e"}});
  EXPECT_EQ(Code(many, "files"), "validation_too_many_files") << many.text;
  // 1001 bytes, one more than maxSize allows.
  auto large = Send("PATCH", "/api/collections/docs/records/" + id,
                    {{"files", "big.txt", std::string(1001, 'x')}});
  EXPECT_EQ(Code(large, "files"), "validation_file_size_limit") << large.text;
  // The name ends in .png but the content is text, so the refusal has to come from looking at the
  // bytes.
  auto text_image = Send("PATCH", "/api/collections/docs/records/" + id,
                         {{"images", "fake.png", "not an image"}});
  EXPECT_EQ(Code(text_image, "images"), "validation_invalid_mime_type") << text_image.text;
  size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(Folder(id))) {
    // Files ending in .attrs lie beside the uploads and are not counted as uploads.
    if (entry.is_regular_file() && entry.path().extension() != ".attrs") ++stored;
  }
  // Three uploads less the removed one. A file left behind by any of the refused updates would
  // raise the count.
  EXPECT_EQ(stored, 2u);

  // Deleting the record removes its folder.
  ASSERT_EQ(Call("DELETE", "/api/collections/docs/records/" + id, "ann").status, 204);
  // Polls, so the folder may still be there for a moment after the 204 has arrived.
  EXPECT_TRUE(test::WaitFor([&] { return !fs::exists(Folder(id)); }));
}

TEST_F(FilesE2E, AFailedWriteLeavesNoFileBehind) {
  // Files and folders under the collection's folder.
  auto count_files = [] {
    const fs::path root = Folder("");
    // Iterating over a folder that does not exist would throw.
    if (!fs::exists(root)) return size_t{0};
    // The recursive walk counts directories as well as files, so even an empty record folder
    // changes the result.
    return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(root),
                                             fs::recursive_directory_iterator()));
  };
  // Takes the title that the second request will collide with.
  ASSERT_EQ(Send("POST", "/api/collections/docs/records",
                 {{"title", "", "taken"}, {"files", "a.txt", "alpha"}})
                .status,
            200);
  const size_t before = count_files();
  // The file is stored before the insert, which then fails on the unique title.
  auto failed = Send("POST", "/api/collections/docs/records",
                     {{"title", "", "taken"}, {"files", "b.txt", "beta"}});
  EXPECT_EQ(failed.status, 400) << failed.text;
  EXPECT_EQ(count_files(), before);  // no file, and no empty folder of the refused record
}

TEST_F(FilesE2E, DownloadsThumbnailsAndProtectedFiles) {
  auto created = Send("POST", "/api/collections/docs/records",
                      {{"title", "", "pictures"},
                       {"images", "dot.png", kPNG},
                       {"secret", "secret.txt", "classified"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  const std::string image = Names(created, "images").at(0);
  const std::string secret = Names(created, "secret").at(0);
  const std::string files = "/api/files/docs/" + id + "/";

  // Names no user, although the view rule asks for one: the rule guards only fields marked as
  // protected, as the secret file below shows.
  auto original = server_->Call("GET", files + image);
  ASSERT_EQ(original.status, 200) << original.text;
  EXPECT_EQ(original.body.is_null(), true);
  EXPECT_EQ(original.raw.Header("Content-Type"), "image/png");
  EXPECT_EQ(original.raw.Header("X-Frame-Options"), "");
  EXPECT_EQ(original.text, kPNG);

  // Ranges and conditional requests.
  auto range = server_->Call("GET", files + image, "Range: bytes=0-7\r\n");
  // Both ends of a byte range are inclusive, so 0-7 is eight bytes.
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.text, kPNG.substr(0, 8));
  const std::string etag = original.raw.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // The tag is sent back exactly as received, and an unchanged file then answers 304.
  EXPECT_EQ(server_->Call("GET", files + image, "If-None-Match: " + etag + "\r\n").status, 304);

  // The default size and a listed one make thumbnails once; an unlisted one is the original.
  auto thumb = server_->Call("GET", files + image + "?thumb=100x100");
  EXPECT_EQ(thumb.status, 200);
  // Thumbnails are kept in a folder beside the original, named after it, and each file name starts
  // with its size.
  EXPECT_TRUE(fs::exists(Folder(id) / ("thumbs_" + image) / ("100x100_" + image)));
  EXPECT_EQ(server_->Call("GET", files + image + "?thumb=20x20").status, 200);
  EXPECT_TRUE(fs::exists(Folder(id) / ("thumbs_" + image) / ("20x20_" + image)));
  // 50x50 is not in the field's thumbs list, so the request still succeeds but returns the full
  // image and stores nothing.
  EXPECT_EQ(server_->Call("GET", files + image + "?thumb=50x50").text, kPNG);
  EXPECT_FALSE(fs::exists(Folder(id) / ("thumbs_" + image) / ("50x50_" + image)));

  // Protected: the view rule wants an authenticated record, which only a file token brings.
  const std::string not_found =
      "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n";
  // The same body as for a name that does not exist, so the answer does not reveal that the
  // protected file is there.
  EXPECT_EQ(server_->Call("GET", files + secret).text, not_found);
  auto token = Call("POST", "/api/files/token", "ann");
  ASSERT_EQ(token.status, 200);
  // The token travels in the query string, and with it ann satisfies the view rule.
  auto unlocked = server_->Call(
      "GET", files + secret + "?token=" + std::string(token.body.at("token").as_string()));
  EXPECT_EQ(unlocked.status, 200);
  EXPECT_EQ(unlocked.text, "classified");
  // An auth token is no file token.
  EXPECT_EQ(server_->Call("GET", files + secret + "?token=" + data_->Tokens().at("ann")).status,
            404);
  // Names the record does not have, and unknown records and collections.
  EXPECT_EQ(server_->Call("GET", files + "other.png").text, not_found);
  EXPECT_EQ(server_->Call("GET", "/api/files/docs/missing/" + image).status, 404);
  EXPECT_EQ(server_->Call("GET", "/api/files/nothing/" + id + "/" + image).status, 404);
}

TEST_F(FilesE2E, PrependAndReplaceLeaveNoOrphan) {
  auto created = Send("POST", "/api/collections/docs/records",
                      {{"title", "", "ordering"}, {"files", "b.txt", "beta"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  const std::string first = Names(created, "files").at(0);
  // A plus before the field name puts the new file ahead of the stored ones, the reverse of
  // files+.
  auto prepended = Send("PATCH", "/api/collections/docs/records/" + id, {{"+files", "a.txt", "alpha"}});
  ASSERT_EQ(prepended.status, 200) << prepended.text;
  auto names = Names(prepended, "files");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], first);
  // Only the start is compared, because the stored name need not equal the uploaded one.
  EXPECT_TRUE(names[0].starts_with("a"));

  // Replaced by a new upload: the old files go once the update committed.
  auto replaced = Send("PATCH", "/api/collections/docs/records/" + id, {{"files", "c.txt", "gamma"}});
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  const auto now = Names(replaced, "files");
  ASSERT_EQ(now.size(), 1u);
  for (const auto& old : names) EXPECT_FALSE(fs::exists(Folder(id) / old)) << old;
  EXPECT_TRUE(fs::exists(Folder(id) / now[0]));
}

TEST_F(FilesE2E, ASingleFileKeepsTheLastUploadAndShowsThroughAView) {
  auto created = Send("POST", "/api/collections/docs/records",
                      {{"title", "", "covered"},
                       {"cover", "first.png", kPNG},
                       {"cover", "second.png", kPNG}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  const std::string cover(created.body.at("cover").as_string());
  // A second file for a single-file field is not an error as it is for files: the later part wins.
  EXPECT_TRUE(cover.starts_with("second")) << cover;
  size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(Folder(id))) {
    // Adds one for each regular file that is not an .attrs file, as the comparison converts to 0
    // or 1.
    stored += entry.is_regular_file() && entry.path().extension() != ".attrs";
  }
  // The upload that lost must not stay on disk either.
  EXPECT_EQ(stored, 1u);
  // The view's record has no folder of its own: the file comes from the source record's.
  auto shown = server_->Call("GET", "/api/files/doc_covers/" + id + "/" + cover);
  EXPECT_EQ(shown.status, 200) << shown.text;
  EXPECT_EQ(shown.text, kPNG);
}

TEST_F(FilesE2E, BadImagesNeverHurtTheServer) {
  // A truncated JPEG, a PNG whose header claims 100,000 x 100,000 pixels, a deflate bomb named
  // like an image, and an SVG with a script.
  std::string truncated_jpeg = "\xFF\xD8\xFF\xE0";
  // The explicit length is needed because the text contains NUL bytes. These 16 bytes are one
  // complete JFIF header segment, and the file ends there without any image data.
  truncated_jpeg += std::string("\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 16);
  std::string huge_png(kPNG);
  // Width and height start at byte 16, after the 8-byte signature, the 4-byte chunk length and the
  // 4-byte chunk type. Each is a big-endian 32-bit number, and 0x000186A0 is 100,000.
  huge_png.replace(16, 8, std::string("\0\x01\x86\xa0\0\x01\x86\xa0", 8));
  // Starts with the ZIP signature, so the content contradicts the .png name it is uploaded under.
  std::string bomb = "PK\x03\x04" + std::string(4000, '\0');
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  // The media field sets no list of types and allows nine files, so all four are accepted and
  // reach the thumbnail code.
  auto created = Send("POST", "/api/collections/docs/records",
                      {{"title", "", "bad images"},
                       {"media", "cut.jpg", truncated_jpeg},
                       {"media", "huge.png", huge_png},
                       {"media", "bomb.png", bomb},
                       {"media", "evil.svg", svg}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id(created.body.at("id").as_string());
  const std::string files = "/api/files/docs/" + id + "/";
  for (const auto& name : Names(created, "media")) {
    SCOPED_TRACE(name);
    auto thumb = server_->Call("GET", files + name + "?thumb=100x100");
    EXPECT_EQ(thumb.status, 200);  // the original, when no thumbnail can be made
    if (name.ends_with(".svg")) {
      // Opened as a page, an SVG could run its script under the server's own origin. The
      // attachment disposition makes the browser download it, and a content security policy must
      // be present too.
      EXPECT_NE(thumb.raw.Header("Content-Security-Policy"), "");
      EXPECT_EQ(thumb.raw.Header("Content-Type"), "image/svg+xml");
      EXPECT_TRUE(thumb.raw.Header("Content-Disposition").starts_with("attachment")) <<
          thumb.raw.Header("Content-Disposition");
    }
  }
  // Asked last, after every thumbnail attempt, to show that none of them brought the server down.
  EXPECT_EQ(server_->Call("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace kd
