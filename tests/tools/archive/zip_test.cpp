#include "tools/archive/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kd::archive {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Bytes of every value, different in each 64 KiB chunk: nothing for Deflate to shrink.
std::string BinaryContent(size_t size) {
  std::string content(size, '\0');
  uint32_t state = 12345;
  for (char& c : content) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  return content;
}

struct FileState {
  std::string content;
  unsigned mode;
  bool operator==(const FileState&) const = default;
};

// Every regular file under dir by relative path; folders end with "/", links with "@".
std::map<std::string, FileState> Tree(const std::string& dir) {
  std::map<std::string, FileState> tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      tree[rel + "@"] = {};
    } else if (entry.is_directory()) {
      tree[rel + "/"] = {};
    } else {
      tree[rel] = {test::ReadFile(entry.path()),
                   static_cast<unsigned>(entry.status().permissions()) & 07777};
    }
  }
  return tree;
}

struct EntryInfo {
  std::string name;
  int32_t method;
  time_t mtime;
};

std::vector<EntryInfo> Entries(const std::string& zip_file) {
  int code = 0;
  zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << zip_file << ": libzip error " << code;
    return {};
  }
  std::vector<EntryInfo> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    entries.push_back({stat.name, stat.comp_method, stat.mtime});
  }
  zip_discard(archive);
  return entries;
}

// An entry of a hand-made archive; no unix_mode means MS-DOS attributes without permissions.
struct RawEntry {
  std::string name;
  std::string content;
  std::optional<uint32_t> unix_mode = S_IFREG | 0644;
};

void WriteZip(const std::string& path, const std::vector<RawEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr) << "libzip error " << code;
  for (const RawEntry& entry : entries) {
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.unix_mode) {
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    } else {
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DOS, 0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Little-endian fields of the ZIP headers.
uint32_t ReadField(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}
uint32_t Read32(const std::string& bytes, size_t at) { return ReadField(bytes, at, 4); }
uint16_t Read16(const std::string& bytes, size_t at) { return ReadField(bytes, at, 2); }
void Write32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Rewrites the uncompressed size that both headers of the entry declare, as a forged archive
// would; the content and its checksum stay true. The archive must have no comment.
void ForgeDeclaredSize(const std::string& path, const std::string& name, uint32_t size) {
  std::string bytes = test::ReadFile(path);
  size_t end_record = bytes.size() - 22;
  ASSERT_EQ(Read32(bytes, end_record), 0x06054b50u);
  size_t at = Read32(bytes, end_record + 16);
  for (uint16_t n = Read16(bytes, end_record + 10); n > 0; --n) {
    ASSERT_EQ(Read32(bytes, at), 0x02014b50u);
    size_t name_size = Read16(bytes, at + 28);
    if (bytes.compare(at + 46, name_size, name) == 0) {
      Write32(bytes, at + 24, size);
      Write32(bytes, Read32(bytes, at + 42) + 22, size);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      return;
    }
    at += 46 + name_size + Read16(bytes, at + 30) + Read16(bytes, at + 32);
  }
  FAIL() << "no entry " << name;
}

TEST(ZipTest, RoundTripKeepsFilesModesAndOrderAndSkips) {
  test::TempDir tmp;
  std::string src = tmp.Join("src");
  std::string binary = BinaryContent(300 * 1024);
  WriteFile(src + "/data.txt", "top level");
  WriteFile(src + "/data/x.db", binary, 0600);
  WriteFile(src + "/data/sub/deep.txt", "deep", 0640);
  WriteFile(src + "/data/cache/tmp", "skipped");
  WriteFile(src + "/data/cached", "kept");
  WriteFile(src + "/empty", "");
  WriteFile(src + "/run.sh", "#!/bin/sh\n", 0755);
  WriteFile(src + "/backups/old.zip", "skipped");
  WriteFile(src + "/backups2/x", "kept");
  fs::create_directories(src + "/empty_folder");
  fs::create_symlink("data.txt", src + "/link");
  fs::create_symlink("data", src + "/linked_folder");
  // A fixed time (2020-05-06), even: ZIP stores seconds in steps of two.
  const time_t mtime = 1588748890;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/data.txt").c_str(), times, 0), 0);
  // Written inside the folder it archives, in a folder that does not exist yet.
  std::string dest = src + "/archives/new/backup.zip";

  ASSERT_TRUE(Create(src, dest, {"backups", "./data/cache/"}));

  std::vector<std::string> names;
  for (const EntryInfo& entry : Entries(dest)) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    if (entry.name == "data.txt") {
      EXPECT_EQ(entry.mtime, mtime);
    }
  }
  // Each folder's names sorted: "data/..." comes before "data.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"backups2/x", "data/cached", "data/sub/deep.txt",
                                             "data/x.db", "data.txt", "empty", "run.sh"}));

  std::string out = tmp.Join("out");
  ASSERT_TRUE(Extract(dest, out));
  EXPECT_EQ(Tree(out), (std::map<std::string, FileState>{
                           {"backups2/", {}},
                           {"backups2/x", {"kept", 0644}},
                           {"data/", {}},
                           {"data/cached", {"kept", 0644}},
                           {"data/sub/", {}},
                           {"data/sub/deep.txt", {"deep", 0640}},
                           {"data/x.db", {binary, 0600}},
                           {"data.txt", {"top level", 0644}},
                           {"empty", {"", 0644}},
                           {"run.sh", {"#!/bin/sh\n", 0755}},
                       }));
}

TEST(ZipTest, EmptyFolderGivesAValidEmptyArchive) {
  test::TempDir tmp;
  fs::create_directories(tmp.Join("src"));
  std::string dest = tmp.Join("empty.zip");

  ASSERT_TRUE(Create(tmp.Join("src"), dest, {}));

  EXPECT_TRUE(Entries(dest).empty());
  EXPECT_TRUE(Extract(dest, tmp.Join("out")));
}

TEST(ZipTest, FailedCreateDeletesTheDestination) {
  test::TempDir tmp;
  std::string dest = tmp.Join("backup.zip");
  WriteFile(dest, "an older archive");

  auto created = Create(tmp.Join("missing"), dest, {});

  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message().find(tmp.Join("missing")), std::string::npos)
      << created.error().Message();
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ZipTest, UnreadableFileFailsCreateAndDeletesTheDestination) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir tmp;
  WriteFile(tmp.Join("src/a"), "readable");
  WriteFile(tmp.Join("src/b"), "unreadable", 0);
  std::string dest = tmp.Join("backup.zip");

  auto created = Create(tmp.Join("src"), dest, {});

  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message().find(tmp.Join("src/b")), std::string::npos)
      << created.error().Message();
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ZipTest, ExtractKeepsEntriesInsideTheFolder) {
  struct Case {
    RawEntry entry;
    std::string error;    // "" when the entry is accepted
    std::string created;  // what the entry leaves under out ("" for nothing)
  };
  std::vector<Case> cases = {
      {{"../escape", "x"}, "invalid file path: {tmp}/escape", ""},
      {{"a/../../escape", "x"}, "invalid file path: {tmp}/escape", ""},
      {{"/../escape", "x"}, "invalid file path: {tmp}/escape", ""},
      {{".", "x"}, "invalid file path: {tmp}/out", ""},
      {{"/etc/inside", "x"}, "", "etc/inside"},
      {{"dir/", "", S_IFDIR | 0755}, "", "dir/"},
      {{"link", "../escape", S_IFLNK | 0777}, "", ""},
      {{"fifo", "", S_IFIFO | 0644}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    test::TempDir tmp;
    std::string zip_file = tmp.Join("hostile.zip");
    WriteZip(zip_file, {{"first.txt", "1"}, c.entry});

    auto extracted = Extract(zip_file, tmp.Join("out"));

    if (c.error.empty()) {
      EXPECT_TRUE(extracted) << extracted.error().Message();
    } else if (extracted) {
      ADD_FAILURE() << "extracted";
    } else {
      std::string error = c.error;
      error.replace(error.find("{tmp}"), 5, tmp.path());
      EXPECT_EQ(extracted.error().Message(), error);
    }
    std::map<std::string, FileState> expected = {{"first.txt", {"1", 0644}}};
    if (c.created.ends_with('/')) {
      expected[c.created] = {};
    } else if (!c.created.empty()) {
      expected[fs::path(c.created).parent_path().string() + "/"] = {};
      expected[c.created] = {c.entry.content, 0644};
    }
    EXPECT_EQ(Tree(tmp.Join("out")), expected);
    EXPECT_FALSE(fs::exists(tmp.Join("escape")));
  }
}

TEST(ZipTest, ExtractGivesFilesTheirPermissionBitsOnly) {
  struct Case {
    std::optional<uint32_t> unix_mode;
    unsigned expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, 0644},                                  // MS-DOS attributes
      {S_IFREG | 0600, 0600},                                // not widened
      {S_IFREG | 0777, 0777},                                // not narrowed by the umask
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755, 0755},  // special bits dropped
      {0751, 0751},                                          // no file type: a regular file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    test::TempDir tmp;
    WriteZip(tmp.Join("modes.zip"), {{"f", "content", c.unix_mode}});

    EXPECT_TRUE(Extract(tmp.Join("modes.zip"), tmp.Join("out")));

    EXPECT_EQ(Tree(tmp.Join("out")),
              (std::map<std::string, FileState>{{"f", {"content", c.expected}}}));
  }
}

TEST(ZipTest, ExtractRefusesArchivesOverTheLimits) {
  struct Case {
    std::string what;
    ExtractLimits limits;
    std::optional<uint32_t> forged_size;  // of "big", when its headers lie
    std::map<std::string, FileState> written;
  };
  std::string big(1000, 'b');
  std::vector<Case> cases = {
      {"too many entries", {.max_entries = 2}, std::nullopt, {}},
      {"declared size", {.max_total_bytes = 500}, std::nullopt, {}},
      // The headers say 10 bytes: only the bytes coming out show the truth.
      {"lying size", {.max_total_bytes = 500}, 10, {{"a", {"small", 0644}}, {"big", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    std::string zip_file = tmp.Join("large.zip");
    WriteZip(zip_file, {{"a", "small"}, {"big", big}, {"c", "small"}});
    if (c.forged_size) ForgeDeclaredSize(zip_file, "big", *c.forged_size);

    auto extracted = Extract(zip_file, tmp.Join("out"), c.limits);

    if (extracted) {
      ADD_FAILURE() << "extracted";
    } else {
      EXPECT_TRUE(extracted.error().Message().starts_with("the archive is too large to extract"))
          << extracted.error().Message();
    }
    auto written = Tree(tmp.Join("out"));
    // What "big" got before the limit stopped it: never past the limit.
    if (written.contains("big")) {
      EXPECT_LE(written["big"].content.size(), 500u);
      written["big"] = {};
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST(ZipTest, ExtractReportsDamagedArchives) {
  test::TempDir tmp;
  WriteFile(tmp.Join("src/data.db"), BinaryContent(200 * 1024));
  std::string good = tmp.Join("good.zip");
  ASSERT_TRUE(Create(tmp.Join("src"), good, {}));
  std::string bytes = test::ReadFile(good);

  struct Case {
    std::string what;
    std::string content;  // of the archive; no file when empty
    std::string error;
  };
  std::string flipped = bytes;
  for (size_t i = 1000; i < 1100; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  std::vector<Case> cases = {
      {"truncated", bytes.substr(0, bytes.size() / 2), "open "},
      {"without its last byte", bytes.substr(0, bytes.size() - 1), "open "},
      {"damaged content", flipped, "read data.db from "},
      {"not an archive", "just some text", "open "},
      {"missing", "", "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip_file = tmp.Join(c.what + ".zip");
    if (!c.content.empty()) std::ofstream(zip_file, std::ios::binary) << c.content;

    auto extracted = Extract(zip_file, tmp.Join("out"));

    if (extracted) {
      ADD_FAILURE() << "extracted";
      continue;
    }
    EXPECT_TRUE(extracted.error().Message().starts_with(c.error + zip_file))
        << extracted.error().Message();
  }
}

}  // namespace
}  // namespace kd::archive
