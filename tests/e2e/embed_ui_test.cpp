// The build tool that turns the dashboard's folder into C++ source, run as the build runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/gzip_support.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

// Runs the embedding tool on small folders written to a temporary directory and checks the C++
// text it produces. A test writes its input with Write or Fill, calls Embed, then takes the output
// apart: Arrays finds the names of a file's two literals, Literal turns one back into bytes, and
// BuildId gives the id that stands in for the placeholder. These parsers match the exact shape of
// the generated source, so a change in the tool's output format has to be followed here.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

void Write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Embed(const fs::path& folder, const fs::path& output, std::string* err = nullptr) {
  return test::Run({KD_EMBED_UI_PATH, folder.string(), output.string()}, kEnv, "/", nullptr, err);
}

// The bytes of the C++ literal that initialises `constexpr char <array>[]` in the source.
std::optional<std::string> Literal(const std::string& source, const std::string& array) {
  // The bracket right after the name keeps a search for kRaw1 from stopping at kRaw10.
  size_t at = source.find("constexpr char " + array + "[] =");
  if (at == std::string::npos) return std::nullopt;
  std::string bytes;
  // Joins adjacent quoted pieces into one string. A semicolon inside quotes is consumed by the
  // inner loop, so it does not end the literal.
  for (at = source.find('=', at) + 1; at < source.size() && source[at] != ';'; ++at) {
    if (source[at] != '"') continue;
    for (++at; source[at] != '"'; ++at) {
      if (source[at] != '\\') {
        bytes += source[at];
      } else if (source[++at] == 'n') {
        bytes += '\n';
      } else if (source[at] >= '0' && source[at] <= '7') {
        // Reads exactly three octal digits: \0017 gives byte 1, and the 7 is then taken as a plain
        // character. Two steps here and one from the loop pass the digits.
        bytes += static_cast<char>(std::stoi(source.substr(at, 3), nullptr, 8));
        at += 2;
      } else {
        // Covers an escaped quote, backslash or question mark, which stand for themselves.
        bytes += source[at];
      }
    }
  }
  return bytes;
}

// The names of the literals of a file's bytes and gzip form.
std::optional<std::pair<std::string, std::string>> Arrays(const std::string& source,
                                                          const std::string& name) {
  std::smatch m;
  const std::regex entry("\\{\"" + name + "\", \\{(kRaw\\d+), \\d+\\}, \\{(kGzip\\d+), \\d+\\}");
  if (!std::regex_search(source, m, entry)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

std::string BuildId(const std::string& source) {
  std::smatch m;
  std::regex_search(source, m, std::regex("DashboardBuildId\\(\\) \\{ return \"([0-9a-f]*)\""));
  // Without a match this is an empty string, which the length check in the test catches.
  return m[1];
}

class EmbedUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 7 and 256 share no factor, so 1024 steps produce every byte value four times, NUL and line
    // ends included.
    for (int i = 0; i < 1024; ++i) binary_ += static_cast<char>(i * 7 % 256);
    // Written as a shorter octal escape, byte 1 would swallow the following 7 and become \17, a
    // single byte 15.
    binary_ += "\0017\\\"?\?=";  // an escape followed by a digit, quotes, a trigraph
    script_ = "\r\nimport \"./__KD_BUILD__/app/main.js\";\r\n";
    // Only the last script counts as inline: the first sits in an HTML comment and the second has
    // a src. The upper-case tag checks that matching ignores case.
    index_ =
        "<!doctype html><!-- <script>not one</script> -->\n"
        "<link rel=\"stylesheet\" href=\"./__KD_BUILD__/app/app.css\">\n"
        "<script src=\"./__KD_BUILD__/vendor/lib.js\"></script>\n"
        "<SCRIPT type=\"module\">" +
        script_ + "</SCRIPT>\n";
  }

  // The same files, written in a different order.
  void Fill(const fs::path& folder, bool reversed) {
    std::vector<std::pair<std::string, std::string>> files = {{"index.html", index_},
                                                              {"app/main.js", "export {};\n"},
                                                              {"img/bin.dat", binary_},
                                                              {".hidden", "not served"},
                                                              {"app/empty.css", ""}};
    if (reversed) std::reverse(files.begin(), files.end());
    for (const auto& [name, bytes] : files) Write(folder / name, bytes);
  }

  test::TempDir tmp_;
  std::string binary_, script_, index_;
};

TEST_F(EmbedUiTest, OutputDependsOnlyOnTheFiles) {
  const fs::path a = tmp_.Join("a"), b = tmp_.Join("b");
  Fill(a, false);
  Fill(b, true);
  std::string err;
  ASSERT_EQ(Embed(a, tmp_.Join("a.cpp"), &err), 0) << err;
  ASSERT_EQ(Embed(b, tmp_.Join("b.cpp"), &err), 0) << err;
  const std::string source = Read(tmp_.Join("a.cpp"));
  // The two folders also have different paths, so equal output shows that no path leaks into it.
  EXPECT_EQ(source, Read(tmp_.Join("b.cpp")));
  EXPECT_EQ(source.find(".hidden"), std::string::npos);

  const std::string id = BuildId(source);
  ASSERT_EQ(id.size(), 12u);
  auto arrays = Arrays(source, "img/bin.dat");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(Literal(source, arrays->first), binary_);
  EXPECT_EQ(test::Gunzip(*Literal(source, arrays->second)), binary_);

  auto index = Arrays(source, "index.html");
  ASSERT_TRUE(index);
  std::string page = index_;
  std::string script = script_;
  for (std::string* text : {&page, &script}) {
    *text = std::regex_replace(*text, std::regex("__KD_BUILD__"), id);
  }
  EXPECT_EQ(Literal(source, index->first), page);
  EXPECT_EQ(test::Gunzip(*Literal(source, index->second)), page);
  // Browsers hash the script as parsed: line ends as LF.
  EXPECT_NE(
      source.find("DashboardScriptSource() { return \"" +
                  test::ScriptHashSource(std::regex_replace(script, std::regex("\r\n"), "\n")) +
                  "\"; }"),
      std::string::npos);

  // Unchanged files leave the output untouched; any change makes another build id.
  const auto written = fs::last_write_time(tmp_.Join("a.cpp"));
  // Set back by an hour, the time would visibly jump if the tool rewrote the file, however coarse
  // the file system's clock.
  fs::last_write_time(tmp_.Join("a.cpp"), written - std::chrono::hours(1));
  ASSERT_EQ(Embed(a, tmp_.Join("a.cpp")), 0);
  EXPECT_EQ(fs::last_write_time(tmp_.Join("a.cpp")), written - std::chrono::hours(1));
  // This file holds no placeholder, so the id has to depend on the content of files other than the
  // page.
  Write(a / "app/main.js", "export {};\n\n");
  ASSERT_EQ(Embed(a, tmp_.Join("a.cpp")), 0);
  EXPECT_NE(BuildId(Read(tmp_.Join("a.cpp"))), id);
}

TEST_F(EmbedUiTest, RefusesAPageWithoutExactlyOneInlineScript) {
  // The third page has a single inline script and is refused for its attribute alone.
  const std::pair<std::string, std::string> pages[] = {
      {"<script>a()</script><script type=\"module\">b()</script>", "2 inline scripts"},
      {"<script src=\"x.js\"></script>", "0 inline scripts"},
      {"<script nonce=\"n\">a()</script>", "no attribute but type=\"module\""},
      {"<p>no script</p>", "0 inline scripts"},
  };
  for (const auto& [page, message] : pages) {
    const fs::path folder = tmp_.Join("ui");
    fs::remove_all(folder);
    Write(folder / "index.html", page);
    std::string err;
    EXPECT_EQ(Embed(folder, tmp_.Join("out.cpp"), &err), 1) << page;
    EXPECT_NE(err.find(message), std::string::npos) << page << ": " << err;
    // No row may create the output, so the check stays valid from one row to the next.
    EXPECT_FALSE(fs::exists(tmp_.Join("out.cpp"))) << page;
  }
}

}  // namespace
}  // namespace kd
