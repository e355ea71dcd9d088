/*
 * Checks which names count as valid paths and what a file system rooted at one directory will
 * open. The fixture builds a tree of files and links that stay inside the root, leave it, or leave
 * and come back. Tests open names through DirFS, then compare the content read or require an error
 * matching ErrNotExist, so an escaping name is answered like an absent one. One test repeats part
 * of this in a child process where openat2 is blocked.
 */
#include "tools/http/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace kd::http {
namespace {

namespace fs = std::filesystem;

// The explicit length 3 keeps the NUL inside the last name; built from the literal alone, the
// string would stop at "a", which is valid. "." passes only as the entire name, and dots within a
// longer element, as in "a..b", are ordinary characters.
TEST(ValidPathTest, Names) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {".", true},      {"a", true},     {"a/b/c.txt", true}, {".hidden", true},
      {"...", true},    {"a..b", true},  {"", false},         {"/a", false},
      {"/", false},     {"a/", false},   {"a//b", false},     {"./a", false},
      {"a/./b", false}, {"..", false},   {"../a", false},     {"a/../b", false},
      {"a/..", false},  {"a\\b", false}, {"..\\a", false},    {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.name), c.valid) << "name: " << c.name;
}

// root/ holds a.txt, sub/b.txt and links; outside/ sits beside it.
class DirFSTest : public testing::Test {
 protected:
  // Directories come first because the files and links are created inside them. A relative target
  // is resolved from the link's own directory: sub/up holds "../a.txt" and so leads to root/a.txt.
  DirFSTest() {
    fs::create_directories(Root() + "/sub");
    fs::create_directories(dir_.Join("outside"));
    Write(Root() + "/a.txt", "hello");
    Write(Root() + "/sub/b.txt", "bee");
    Write(dir_.Join("outside/secret.txt"), "secret");
    fs::create_symlink("../outside/secret.txt", Root() + "/link_out");
    fs::create_symlink(dir_.Join("outside/secret.txt"), Root() + "/abs_out");
    fs::create_directory_symlink("../outside", Root() + "/dir_out");
    fs::create_symlink("/", Root() + "/to_slash");
    fs::create_symlink("sub/b.txt", Root() + "/link_in");
    fs::create_symlink(Root() + "/sub/b.txt", Root() + "/abs_in");
    fs::create_symlink("../a.txt", Root() + "/sub/up");
    fs::create_symlink("../root/a.txt", Root() + "/out_and_back");
    fs::create_symlink("missing.txt", Root() + "/dangling");
  }

  std::string Root() const { return dir_.Join("root"); }

  // The stream is a temporary destroyed at the end of the statement, so the data is flushed and
  // the file closed before the caller continues.
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  static std::string ReadRest(File& file) {
    auto data = ReadAll(file, 1 << 20);
    EXPECT_TRUE(data.has_value());
    return data.value_or("");
  }

  test::TempDir dir_;
};

TEST_F(DirFSTest, OpenStaysInsideRoot) {
  struct Case {
    std::string name;
    std::string content;  // "" when the open must fail as not existing
  };
  const Case cases[] = {
      {"a.txt", "hello"},
      {"sub/b.txt", "bee"},
      {"link_in", "bee"},
      {"abs_in", "bee"},          // absolute, but inside the root
      {"sub/up", "hello"},        // ".." that stays inside
      {"out_and_back", "hello"},  // leaves the root's name and comes back to it
      {"link_out", ""},
      {"abs_out", ""},
      {"dir_out/secret.txt", ""},
      {"to_slash/etc/passwd", ""},
      {"../outside/secret.txt", ""},
      {"/etc/passwd", ""},
      {"sub//b.txt", ""},
      {"sub\\b.txt", ""},
      {"missing.txt", ""},
      {"sub/missing.txt", ""},
      {"a.txt/x", ""},
      {"dangling", ""},
  };
  auto files = DirFS(Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = files->Open(c.name);
    // Empty content doubles as the mark for a refused open, so a file that is really empty can't
    // be a case in this table.
    if (c.content.empty()) {
      ASSERT_FALSE(file.has_value());
      EXPECT_TRUE(file.error().Is(ErrNotExist())) << file.error().Message();
    } else {
      ASSERT_TRUE(file.has_value()) << file.error().Message();
      EXPECT_EQ(ReadRest(**file), c.content);
    }
  }
}

// A kernel without openat2 (as a seccomp filter makes it look, in a child process) takes the
// resolve-then-open path, which must keep the same answers.
TEST_F(DirFSTest, WithoutOpenat2) {
  // Runs in the child that EXPECT_EXIT starts, because an installed seccomp filter can't be
  // removed again. Exit codes tell the failures apart: 2 for the setup, 3 for a name that should
  // open, 4 for one that should not.
  auto check = [this] {
    // On a match the jump skips nothing and reaches the ENOSYS return; any other call number skips
    // one instruction and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // Without this flag an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) std::_Exit(2);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) std::_Exit(2);
    auto files = DirFS(Root());
    for (std::string name : {"a.txt", "link_in", "abs_in", "sub/up"}) {
      auto file = files->Open(name);
      if (!file || ReadAll(**file, 100).value_or("").empty()) std::_Exit(3);
    }
    for (std::string name : {"link_out", "abs_out", "dir_out/secret.txt", "missing.txt"}) {
      auto file = files->Open(name);
      if (file || !file.error().Is(ErrNotExist())) std::_Exit(4);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

// abs_in points at the real root path, which doesn't begin with the alias, so it opens only if the
// root is compared by its resolved location.
TEST_F(DirFSTest, RootGivenThroughALink) {
  fs::create_directory_symlink(Root(), dir_.Join("alias"));
  auto files = DirFS(dir_.Join("alias"));
  for (std::string name : {"a.txt", "abs_in", "sub/up"}) {
    auto file = files->Open(name);
    ASSERT_TRUE(file.has_value()) << name << ": " << file.error().Message();
  }
  auto out = files->Open("abs_out");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrNotExist()));
}

// DirFS itself reports nothing here; the missing root shows up at Open.
TEST_F(DirFSTest, MissingRootIsNotExist) {
  auto file = DirFS(dir_.Join("nowhere"))->Open("a.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Is(ErrNotExist()));
}

TEST_F(DirFSTest, StatSeekAndRead) {
  const std::string path = Root() + "/sub/b.txt";
  // The second entry is the modification time; its 250000000 ns are the 250 ms expected below, and
  // a result cut to whole seconds would fail.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto files = DirFS(Root());
  auto file = files->Open("sub/b.txt");
  ASSERT_TRUE(file.has_value());
  auto info = (*file)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "b.txt");
  EXPECT_EQ(info->size, 3);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->mod_time, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                                  std::chrono::milliseconds(250)));

  EXPECT_EQ((*file)->Seek(0, SEEK_END).value_or(-1), 3);
  EXPECT_EQ((*file)->Seek(1, SEEK_SET).value_or(-1), 1);
  EXPECT_EQ(ReadRest(**file), "ee");
  EXPECT_FALSE((*file)->Seek(-1, SEEK_SET).has_value());
}

TEST_F(DirFSTest, DirectoriesOpen) {
  auto files = DirFS(Root());
  for (auto [name, last] : {std::pair{".", "."}, std::pair{"sub", "sub"}}) {
    auto dir = files->Open(name);
    ASSERT_TRUE(dir.has_value()) << name;
    auto info = (*dir)->Stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->is_dir);
    EXPECT_EQ(info->name, last);
    char byte;
    // A directory can be opened and described, but reading bytes from it must be an error, not an
    // empty result.
    EXPECT_FALSE((*dir)->Read(&byte, 1).has_value());
  }
}

}  // namespace
}  // namespace kd::http
