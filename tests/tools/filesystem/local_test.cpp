// The local store: where keys land on the disk, the side files, writes that fail or are
// discarded, listing, copying and deleting; and the bucket layer's checks over it.
#include "tools/filesystem/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/filesystem/store_fixture.h"
#include "tools/security/base64.h"

namespace kd::filesystem {
namespace {

namespace fs = std::filesystem;

// The tests write through system_ or through a second Bucket over the same root_, then compare
// what the store reports with what is on the disk. ReadText and FilesUnder give that second view
// without going through the store. The file listing also serves as a snapshot: taken before an
// operation and compared after it, it shows a leftover object, side file or temporary file.
// OpenBucket is used where a test needs writer options, paging, ranges or contexts. Each object
// has a companion named after it with ".attrs" added, so the expected listings count both.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file under the folder, relative to it.
std::set<std::string> FilesUnder(const std::string& dir) {
  std::set<std::string> files;
  // The iterator throws on a missing folder, so a folder that does not exist is reported as
  // holding no files.
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Folders are left out, so a snapshot does not notice empty ones. Tests that care about
    // folders ask the disk directly.
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

class LocalStoreTest : public test::StoreTest {
 protected:
  // A bucket of its own over the same folder, for what System does not expose.
  std::unique_ptr<Bucket> OpenBucket() {
    auto driver = NewLocalDriver(root_);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one;
    // this check is non-fatal for that reason.
    EXPECT_TRUE(driver);
    return std::make_unique<Bucket>(std::move(*driver));
  }
};

TEST_F(LocalStoreTest, KeysThatCouldLeaveTheRootAreRefused) {
  // Keys are refused by their form, not by where they would end up: "a/.." and "a/./b" stay inside
  // the root and are still invalid. The explicit length 3 keeps the zero byte in the middle of its
  // key.
  const std::vector<std::string> keys = {
      "",
      "/etc/passwd",
      "../outside",
      "a/../../outside",
      "a/..",
      "..",
      ".",
      "a/./b",
      "./a",
      "a\\..\\b",
      std::string("a\0b", 3),
      "a/b/../../../outside",
  };
  for (const std::string& key : keys) {
    // PrintToString quotes the key, so the empty one and the one with a zero byte can be told
    // apart in a failure.
    SCOPED_TRACE(testing::PrintToString(key));
    auto uploaded = system_->Upload("data", key);
    ASSERT_FALSE(uploaded);
    EXPECT_TRUE(uploaded.error().Is(ErrInvalidKey())) << uploaded.error().Message();
    auto exists = system_->Exists(key);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(exists.error().Is(ErrInvalidKey()));
    EXPECT_FALSE(system_->GetFile(key));
    EXPECT_FALSE(system_->Delete(key));
    EXPECT_FALSE(system_->Copy("missing", key));
  }
  // The search covers dir_ and not just root_, to catch a file that landed beside the store.
  EXPECT_EQ(FilesUnder(dir_.path()), std::set<std::string>{});

  // The object "notes" keeps its attributes in "notes.attrs", so a key with that ending could
  // overwrite the side file of another object.
  auto reserved = system_->Upload("data", "notes.attrs");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().Message(), "[key: notes.attrs] file extension \".attrs\" is reserved");
}

TEST_F(LocalStoreTest, UnusualKeysAreStoredEscapedAndListedBack) {
  struct Case {
    std::string key;
    std::string file;  // under the root
  };
  // An escaped character is written as __0x, its code in hex, and __, so a tab (9) becomes
  // __0x9__. A slash (2f) is escaped where it could not be a plain folder separator: at the end of
  // a key, after another slash, or after "..". In "a//b" the first slash still makes a folder and
  // the second is escaped. Valid UTF-8 letters are kept as they are.
  const std::vector<Case> cases = {
      {"plain/file.txt", "plain/file.txt"},
      {"folder/", "folder__0x2f__"},
      {"a//b", "a/__0x2f__b"},
      {"x../y", "x..__0x2f__y"},
      {"..hidden/z", "..hidden/z"},
      {"tab\there", "tab__0x9__here"},
      {"caf\xC3\xA9/men\xC3\xBC", "caf\xC3\xA9/men\xC3\xBC"},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(system_->Upload("content of " + c.key, c.key));
    EXPECT_TRUE(fs::is_regular_file(root_ + "/" + c.file));
    EXPECT_EQ(EscapeKey(c.key), c.file);
    // Escaping must be reversible, because a listing has nothing but file names from which to
    // rebuild the keys.
    EXPECT_EQ(UnescapeKey(c.file), c.key);
    EXPECT_EQ(Stored(c.key), "content of " + c.key);
    keys.insert(c.key);
  }
  auto listed = system_->List("");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::set<std::string> listed_keys;
  // The comparison below also proves that side files are not listed as objects.
  for (const ListObject& object : *listed) listed_keys.insert(object.key);
  EXPECT_EQ(listed_keys, keys);
}

TEST_F(LocalStoreTest, AttributesLiveInASideFile) {
  std::unique_ptr<Bucket> bucket = OpenBucket();
  // The mixed case is deliberate. The type and the names of its parameters are put in lower case
  // while the value UTF-8 is kept, and metadata keys are put in lower case while the value A.txt
  // is kept.
  auto writer = bucket->NewWriter(Context::Background(), "docs/a.txt",
                                  WriterOptions{.cache_control = "max-age=60",
                                                .content_language = "en",
                                                .content_type = "Text/Plain; Charset=UTF-8",
                                                .metadata = {{"Original-Filename", "A.txt"}}});
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_TRUE((*writer)->Write("hello"));
  ASSERT_TRUE((*writer)->Close());

  const std::string md5 =
      security::Base64Encode("\x5d\x41\x40\x2a\xbc\x4b\x2a\x76\xb9\x71\x9d\x91\x10\x17\xc5\x92");
  // The text is compared exactly, so the order of the fields, the empty strings for options not
  // set and the final newline are all part of the format.
  EXPECT_EQ(ReadText(root_ + "/docs/a.txt.attrs"),
            "{\"user.cache_control\":\"max-age=60\",\"user.content_disposition\":\"\","
            "\"user.content_encoding\":\"\",\"user.content_language\":\"en\","
            "\"user.content_type\":\"text/plain; charset=UTF-8\","
            "\"user.metadata\":{\"original-filename\":\"A.txt\"},\"md5\":\"" +
                md5 + "\"}\n");

  auto attributes = system_->Attributes("docs/a.txt");
  ASSERT_TRUE(attributes) << attributes.error().Message();
  EXPECT_EQ(attributes->content_type, "text/plain; charset=UTF-8");
  EXPECT_EQ(attributes->cache_control, "max-age=60");
  EXPECT_EQ(attributes->content_language, "en");
  EXPECT_EQ(attributes->metadata,
            (std::map<std::string, std::string>{{"original-filename", "A.txt"}}));
  // In memory the digest is 16 raw bytes; it is base64 in the side file and in the JSON form.
  EXPECT_EQ(security::Base64Encode(attributes->md5), md5);
  EXPECT_EQ(attributes->size, 5);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(attributes->mod_time.time_since_epoch());
  // The tag joins the modification time in nanoseconds, in hex, with the size, here 5. A change to
  // either gives a new tag.
  EXPECT_EQ(attributes->etag, fmt::format("\"{:x}-5\"", nanoseconds.count()));
  EXPECT_EQ(AttributesJSON(*attributes).at("md5").as_string(), md5);

  // A file put there by other means reads as an octet stream without attributes.
  std::ofstream(root_ + "/loose.bin") << "xyz";
  auto loose = system_->Attributes("loose.bin");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->content_type, "application/octet-stream");
  EXPECT_EQ(loose->size, 3);

  // A folder is no object.
  auto folder = system_->Attributes("docs");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(ErrNotFound()));
  // The folder "docs" exists on the disk, yet as a key it is not there.
  EXPECT_EQ(system_->Exists("docs"), false);
  EXPECT_EQ(system_->Exists("docs/a.txt"), true);
  EXPECT_EQ(system_->Exists("docs/missing.txt"), false);
}

TEST_F(LocalStoreTest, FailedOrDiscardedWritesLeaveNothing) {
  std::unique_ptr<Bucket> opened = OpenBucket();
  Bucket& bucket = *opened;
  const ContextPtr background = Context::Background();
  // This object brings the folder "dir" into being, which the rename case at the end needs, and
  // its content is checked last.
  ASSERT_TRUE(system_->Upload("kept", "dir/inner.txt"));
  // The snapshot holds the object and its side file; each failure below must leave exactly these
  // two.
  const std::set<std::string> before = FilesUnder(root_);

  // An expected digest that does not match.
  auto writer = bucket.NewWriter(background, "md5.txt",
                                 WriterOptions{.content_md5 = std::string(16, '\x01')});
  ASSERT_TRUE(writer);
  // The write succeeds, as a digest can be judged only once all the content is in. The mismatch
  // therefore appears at the close.
  ASSERT_TRUE((*writer)->Write("hello"));
  auto closed = (*writer)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(),
            "the WriterOptions.ContentMD5 you specified (01010101010101010101010101010101) did "
            "not match what was written (5D41402ABC4B2A76B9719D911017C592)");
  EXPECT_EQ(FilesUnder(root_), before);

  // A writer dropped before its close.
  {
    auto dropped = bucket.NewWriter(background, "dropped.txt", WriterOptions{});
    ASSERT_TRUE(dropped);
    // 2000 bytes is more than the sniffing buffer holds, so the writer is dropped after it has
    // moved past detecting the type.
    ASSERT_TRUE((*dropped)->Write(std::string(2000, 'x')));
  }
  EXPECT_EQ(FilesUnder(root_), before);

  // A context canceled before the close.
  const ContextPtr canceled = Context::WithCancel(background);
  auto late =
      bucket.NewWriter(canceled, "canceled.txt", WriterOptions{.content_type = "text/plain"});
  ASSERT_TRUE(late);
  ASSERT_TRUE((*late)->Write("abc"));
  // The writer was opened and written while the context was still good, so the close itself has to
  // notice the cancellation.
  canceled->Cancel();
  auto late_closed = (*late)->Close();
  ASSERT_FALSE(late_closed);
  EXPECT_TRUE(late_closed.error().Is(ErrCanceled()));
  EXPECT_EQ(FilesUnder(root_), before);

  // A rename that fails (a folder holds the name): no side file, no temporary file.
  auto onto_folder = system_->Upload("data", "dir");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(FilesUnder(root_), before);
  EXPECT_EQ(Stored("dir/inner.txt"), "kept");
}

TEST_F(LocalStoreTest, ListsByPagesWithPrefixAndDelimiter) {
  // Each object holds its own key as content, so its size is the length of the key: "a/b/3.txt"
  // has 9 bytes.
  for (const char* key : {"a/1.txt", "a/2.txt", "a/b/3.txt", "a/b/c/4.txt", "a.txt", "ab/5.txt"}) {
    ASSERT_TRUE(system_->Upload(key, key));
  }
  std::unique_ptr<Bucket> opened = OpenBucket();
  Bucket& bucket = *opened;
  const ContextPtr ctx = Context::Background();

  std::vector<std::string> paged;
  // The first page has a token of its own, because an empty token means that there are no more
  // pages and would end the loop before it began.
  std::string token(kFirstPageToken);
  int pages = 0;
  while (!token.empty()) {
    auto page = bucket.ListPage(ctx, token, 2, ListOptions{"a/", ""});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_LE(page->objects.size(), 2u);
    for (const ListObject& object : page->objects) paged.push_back(object.key);
    token = page->next_page_token;
    ++pages;
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"a/1.txt", "a/2.txt", "a/b/3.txt", "a/b/c/4.txt"}));
  // Four objects at two a page make exactly two pages; a full last page must not lead to an empty
  // third.
  EXPECT_EQ(pages, 2);

  // With a delimiter, keys that share the text up to the next slash fold into one folder entry, so
  // a/1.txt and a/b/3.txt both appear as "a/". The order is by byte: "." (0x2e) sorts before "/"
  // (0x2f), which puts a.txt ahead of a/.
  auto page = bucket.ListPage(ctx, kFirstPageToken, 10, ListOptions{"a", "/"});
  ASSERT_TRUE(page);
  std::vector<std::pair<std::string, bool>> entries;
  for (const ListObject& object : page->objects) entries.emplace_back(object.key, object.is_dir);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"a.txt", false}, {"a/", true}, {"ab/", true}}));

  // A prefix is plain text and need not end in a slash. Without a delimiter the listing goes down
  // into a/b/c as well.
  auto all = system_->List("a/b");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, "a/b/3.txt");
  EXPECT_EQ((*all)[0].size, 9);
  EXPECT_EQ((*all)[0].md5.size(), 16u);

  auto none = system_->List("nothing/here/");
  // A prefix whose folder does not exist gives an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LocalStoreTest, DeletePrefixRemovesObjectsThenEmptyFolders) {
  // "abcd" begins with the same letters as "abc" but not with the prefix "abc/", so it must
  // survive.
  for (const char* key : {"abc/1.txt", "abc/x/2.txt", "abc/x/y/z/3.txt", "abcd/kept.txt"}) {
    ASSERT_TRUE(system_->Upload(key, key));
  }
  EXPECT_FALSE(system_->IsEmptyDir("abc"));

  const std::vector<Error> errors = system_->DeletePrefix("abc/");
  // The part after << is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front().Message();
  EXPECT_FALSE(fs::exists(root_ + "/abc"));
  EXPECT_EQ(FilesUnder(root_), (std::set<std::string>{"abcd/kept.txt", "abcd/kept.txt.attrs"}));
  // A folder that is gone counts as empty, and the name is accepted with or without a final slash.
  EXPECT_TRUE(system_->IsEmptyDir("abc"));
  EXPECT_FALSE(system_->IsEmptyDir("abcd/"));

  // An empty prefix would match every object, so it is turned down with a single error in the
  // list.
  const std::vector<Error> empty = system_->DeletePrefix("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Message(), "prefix mustn't be empty");

  // Not a folder prefix: the objects go, the folder stays.
  EXPECT_TRUE(system_->DeletePrefix("abcd/kept").empty());
  // The folder is now empty but remains, since the prefix did not name it as a folder.
  EXPECT_TRUE(fs::is_directory(root_ + "/abcd"));
}

TEST_F(LocalStoreTest, CopyKeepsAttributesAndDeleteTakesTheSideFile) {
  ASSERT_TRUE(system_->Upload("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "src/logo.svg"));
  ASSERT_TRUE(system_->Copy("src/logo.svg", "dst/copy.svg"));
  auto copied = system_->Attributes("dst/copy.svg");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->content_type, "image/svg+xml");
  // The digest is copied along with the type, so both objects report the same one.
  EXPECT_EQ(copied->md5, system_->Attributes("src/logo.svg")->md5);

  auto missing_copy = system_->Copy("src/missing.svg", "dst/x.svg");
  ASSERT_FALSE(missing_copy);
  EXPECT_TRUE(missing_copy.error().Is(ErrNotFound()));
  // A failed copy names both keys, source first.
  EXPECT_TRUE(missing_copy.error().Message().starts_with("[key: src/missing.svg -> dst/x.svg] "));

  ASSERT_TRUE(system_->Delete("dst/copy.svg"));
  EXPECT_FALSE(fs::exists(root_ + "/dst/copy.svg.attrs"));
  // Deleting twice is an error: the second call finds no object and says so.
  auto again = system_->Delete("dst/copy.svg");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound()));
}

TEST_F(LocalStoreTest, BucketChecksKeysMetadataAndItsClosedState) {
  std::unique_ptr<Bucket> opened = OpenBucket();
  Bucket& bucket = *opened;
  const ContextPtr ctx = Context::Background();
  // The byte FF cannot occur in valid UTF-8, so this key fails the check wherever it is used.
  const std::string bad = "bad\xFF";
  EXPECT_EQ(bucket.Attributes(ctx, bad).error().Message(),
            "Attributes key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.NewRangeReader(ctx, bad, 0, -1).error().Message(),
            "NewRangeReader key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.NewWriter(ctx, bad, {}).error().Message(),
            "NewWriter key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.Delete(ctx, bad).error().Message(),
            "Delete key must be a valid UTF-8 string: \"bad\\xff\"");
  // Bucket::Copy takes the destination first and the source second, the opposite of system_->Copy.
  // With the bad key last, the message speaks of srcKey.
  EXPECT_EQ(bucket.Copy(ctx, "ok", bad).error().Message(),
            "Copy srcKey must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.Copy(ctx, bad, "ok").error().Message(),
            "Copy dstKey must be a valid UTF-8 string: \"bad\\xff\"");
  // No object "ok" exists, yet the complaint is about the offset, so arguments are checked before
  // the object is looked up.
  EXPECT_EQ(bucket.NewRangeReader(ctx, "ok", -1, -1).error().Message(),
            "NewRangeReader offset must be non-negative (-1)");

  // "Key" and "kEY" are separate entries in the map but both become "key" in lower case, and one
  // would overwrite the other. The message gives the lower-case form.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> metadata = {
      {{{"", "x"}}, "WriterOptions.Metadata keys may not be empty strings"},
      {{{"k\xFF", "x"}}, "WriterOptions.Metadata keys must be valid UTF-8 strings: \"k\\xff\""},
      {{{"k", "v\xFF"}}, "WriterOptions.Metadata values must be valid UTF-8 strings: \"v\\xff\""},
      {{{"Key", "1"}, {"kEY", "2"}},
       "WriterOptions.Metadata has a duplicate case-insensitive metadata key: \"key\""},
  };
  for (const auto& [entries, message] : metadata) {
    auto writer = bucket.NewWriter(ctx, "m.txt", WriterOptions{.metadata = entries});
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().Message(), message);
  }
  // A type without a subtype does not parse, and the writer is refused before it takes data.
  EXPECT_FALSE(bucket.NewWriter(ctx, "t.txt", WriterOptions{.content_type = "text/"}));

  ASSERT_TRUE(bucket.Close());
  EXPECT_TRUE(bucket.Attributes(ctx, "a").error().Is(ErrClosed()));
  EXPECT_TRUE(bucket.NewWriter(ctx, "a", {}).error().Is(ErrClosed()));
  EXPECT_TRUE(bucket.Delete(ctx, "a").error().Is(ErrClosed()));
  // List returns an iterator and has no error to give by itself, so the closed state shows at the
  // first Next.
  EXPECT_TRUE(bucket.List(ctx, {}).Next().error().Is(ErrClosed()));
  EXPECT_TRUE(bucket.Close().error().Is(ErrClosed()));
  // system_ has a bucket of its own over the same folder, so closing the other one leaves it open.
  // Its first close succeeds and the second fails.
  EXPECT_TRUE(system_->Close());
  EXPECT_EQ(system_->Close().error().Message(), "bucket or blob is closed");
}

TEST_F(LocalStoreTest, WritersDetectTheTypeOfUntypedContent) {
  std::unique_ptr<Bucket> opened = OpenBucket();
  Bucket& bucket = *opened;
  const ContextPtr ctx = Context::Background();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html><html><body>hi</body></html>", "text/html; charset=utf-8"},
      {std::string(600, 'a'), "text/plain; charset=utf-8"},  // past the sniffing buffer
      {"%PDF-1.4\n", "application/pdf"},
  };
  for (const auto& [content, type] : cases) {
    // Empty options leave the type open, which makes the writer detect it from the content. The
    // key is the same in every round, so each write replaces the object before it.
    auto writer = bucket.NewWriter(ctx, "typed", {});
    ASSERT_TRUE(writer);
    // In small pieces, so that the type is decided across writes.
    for (size_t i = 0; i < content.size(); i += 7) {
      ASSERT_TRUE((*writer)->Write(std::string_view(content).substr(i, 7)));
    }
    // The two short samples may not fill the sniffing buffer, so their type must be settled by the
    // close at the latest.
    ASSERT_TRUE((*writer)->Close());
    EXPECT_EQ(bucket.Attributes(ctx, "typed")->content_type, type);
    // Bytes held back for sniffing must still reach the file, in order and once.
    EXPECT_EQ(Stored("typed"), content);
  }
}

TEST_F(LocalStoreTest, RangeReadersSeekLazily) {
  ASSERT_TRUE(system_->Upload("0123456789", "digits.txt"));
  std::unique_ptr<Bucket> opened = OpenBucket();
  Bucket& bucket = *opened;
  // The window starts at byte 2 and is 5 long, so it covers "23456".
  auto reader = bucket.NewRangeReader(Context::Background(), "digits.txt", 2, 5);
  ASSERT_TRUE(reader);
  // Size is that of the whole object, 10, and not of the window.
  EXPECT_EQ((*reader)->Size(), 10);
  EXPECT_EQ(http::ReadAll(**reader, 100), "23456");
  // Positions count from the start of the window: 1 is byte 3 of the object, so the next two bytes
  // are "34".
  EXPECT_EQ((*reader)->Seek(1, SEEK_SET), 1);
  char two[2];
  ASSERT_EQ((*reader)->Read(two, 2), 2u);
  EXPECT_EQ(std::string_view(two, 2), "34");
  // The end is also that of the window: 5 - 1 = 4, where the last byte, "6", stands.
  EXPECT_EQ((*reader)->Seek(-1, SEEK_END), 4);
  EXPECT_EQ(http::ReadAll(**reader, 100), "6");
  // Past the end clamps to it; before the start is an error.
  EXPECT_EQ((*reader)->Seek(100, SEEK_SET), 5);
  EXPECT_EQ(http::ReadAll(**reader, 100), "");
  auto before = (*reader)->Seek(-3, SEEK_SET);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "Seek resulted in invalid offset -3, using 0");
  std::string sunk;
  // The reader stood at the end, 5, before the failed seek. That all five bytes come out now fits
  // the error text: the position went back to 0. The return value is the number of bytes passed to
  // the sink.
  EXPECT_EQ((*reader)->WriteTo([&sunk](std::string_view data) -> Result<> {
    sunk += data;
    return {};
  }),
            5);
  EXPECT_EQ(sunk, "23456");
}

}  // namespace
}  // namespace kd::filesystem
