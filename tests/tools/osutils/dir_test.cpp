/*
 * Builds small directory trees, calls MoveDirContent and compares what lies on disk afterwards.
 * WriteFile lays out the input, and Tree turns a directory into a map that can be compared as a
 * whole. The tests of failed moves take these maps before the call, since a rollback must bring
 * back exactly that state.
 */
#include "tools/osutils/dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace kd::osutils {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test moves it.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Every file under the directory (relative path -> content); directories end with "/".
std::map<std::string, std::string> Tree(const fs::path& dir) {
  // The map sorts by path, so the unspecified order of directory iteration does not matter. The
  // "/" suffix tells an empty directory from an empty file.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      std::stringstream content;
      content << std::ifstream(entry.path()).rdbuf();
      tree[rel] = content.str();
    }
  }
  return tree;
}

TEST(MoveDirContentTest, MovesAllButExcludedIntoNewDestination) {
  test::TempDir tmp;
  fs::path src = tmp.Join("src");
  WriteFile(src / "a", "1");
  WriteFile(src / "b" / "c", "2");
  WriteFile(src / "keep", "3");
  // Neither "out" nor "new" exists yet, so the move has to create both levels.
  fs::path dest = tmp.Join("out/new");

  ASSERT_TRUE(MoveDirContent(src, dest, {"keep"}));

  EXPECT_EQ(Tree(src), (std::map<std::string, std::string>{{"keep", "3"}}));
  EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{{"a", "1"}, {"b/", ""}, {"b/c", "2"}}));
  // The mask can be read with umask only by setting one, so it is set to 0 and put back at once. A
  // mask of 022 gives an expected mode of 0755.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0777 & ~mask));
}

TEST(MoveDirContentTest, FailedMoveIsRolledBack) {
  test::TempDir tmp;
  fs::path src = tmp.Join("src");
  fs::path dest = tmp.Join("dest");
  WriteFile(src / "a", "1");
  WriteFile(src / "b", "2");
  WriteFile(src / "c", "3");
  // A file cannot replace a non-empty directory: "c" fails after "a" and "b" moved.
  WriteFile(dest / "c" / "inner", "4");
  WriteFile(dest / "other", "5");
  auto before_src = Tree(src);
  auto before_dest = Tree(dest);

  auto moved = MoveDirContent(src, dest);

  ASSERT_FALSE(moved);
  // The error has to name the source path of the rename that failed, here "c".
  EXPECT_NE(moved.error().Message().find("rename " + (src / "c").string()), std::string::npos)
      << moved.error().Message();
  EXPECT_EQ(Tree(src), before_src);
  EXPECT_EQ(Tree(dest), before_dest);
}

TEST(MoveDirContentTest, RollbackRemovesTheDestinationItCreated) {
  test::TempDir tmp;
  fs::path src = tmp.Join("src");
  WriteFile(src / "a", "1");
  WriteFile(src / "d" / "f", "2");
  // "d" cannot move into its own subdirectory, which is the destination.
  fs::path dest = src / "d" / "sub";
  // Taken before the call, because the destination lies inside the source. A leftover destination
  // would show up as "d/sub/" in the second tree, and "a" would be listed below it if it had not
  // been moved back.
  auto before = Tree(src);

  ASSERT_FALSE(MoveDirContent(src, dest));

  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(Tree(src), before);
}

// A source that does not exist must not leave an empty destination behind.
TEST(MoveDirContentTest, MissingSourceCreatesNothing) {
  test::TempDir tmp;
  ASSERT_FALSE(MoveDirContent(tmp.Join("missing"), tmp.Join("dest")));
  EXPECT_FALSE(fs::exists(tmp.Join("dest")));
}

}  // namespace
}  // namespace kd::osutils
