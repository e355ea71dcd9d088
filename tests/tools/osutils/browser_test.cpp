/*
 * Runs LaunchURL against a fake xdg-open, a shell script in a temporary directory that PATH is
 * pointed at. The script writes its argument count and first argument to a file, and the tests
 * wait for that file or check that it is absent. PATH belongs to the whole process, so each test
 * restores it when its objects are destroyed.
 */
#include "tools/osutils/browser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace kd::osutils {
namespace {

// Points PATH at one directory for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) {
    // Copied before setenv, which may invalidate the pointer that getenv returned. If PATH was
    // unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// PATH holds only a fake opener that records its arguments.
class LaunchURLTest : public testing::Test {
 protected:
  LaunchURLTest() : record_(bin_.Join("argv")) {
    std::string script = bin_.Join("xdg-open");
    std::ofstream out(script);
    // The script inherits a PATH without system directories, so it sets its own to find mv. It
    // writes to a temporary name and renames that file, so record_ appears with its full content
    // or not at all.
    out << "#!/bin/sh\nexport PATH=/usr/bin:/bin\n"
        << "printf '%s\\n' \"$#\" \"$1\" > '" << record_ << ".tmp' && mv '" << record_ << ".tmp' '"
        << record_ << "'\n";
    // Closed before the script can run: the buffered text has to reach the file, and Linux refuses
    // to execute a file that is open for writing.
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // The opener runs apart from the test, so its record may come late. If the wait runs out, the
  // empty result fails the comparison in the caller.
  std::string Recorded() {
    if (!test::WaitFor([&] { return std::filesystem::exists(record_); })) return "";
    std::stringstream content;
    content << std::ifstream(record_).rdbuf();
    return content.str();
  }

  // Declared first because path_ and record_ are built from it. Destruction runs in reverse, so
  // PATH is restored before the directory object goes.
  test::TempDir bin_;
  ScopedPath path_{bin_.path()};
  std::string record_;
};

TEST_F(LaunchURLTest, RejectsWhatIsNotAWebURL) {
  const char* urls[] = {
      "",
      "example.com",
      "/dashboard",
      "//example.com/x",
      "ftp://example.com/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "http://",
      "http:///path",
      "https://exa mple.com/",
      "https://example.com/\n--flag",
      "https://example.com/\x7f",
      "-https://example.com",
  };
  for (const char* url : urls) EXPECT_FALSE(LaunchURL(url)) << url;
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(LaunchURLTest, PassesTheURLAsOneArgument) {
  // Shell syntax in the URL must reach the opener untouched.
  const std::string url = "https://example.com:8090/_/?a=1&b=$(touch%20x);c='d'#/route";
  auto launched = LaunchURL(url);
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(Recorded(), "1\n" + url + "\n");
  // The opener is not our child: nothing is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Uses no fixture, since that would install the fake opener. With an empty directory as PATH, the
// failed start has to come back as an error from the call itself.
TEST(LaunchURLOpenerTest, ReportsAMissingOpener) {
  test::TempDir bin;
  ScopedPath path(bin.path());
  auto launched = LaunchURL("http://127.0.0.1:8090/");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Message(), "cannot start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace kd::osutils
