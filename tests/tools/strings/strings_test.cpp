#include "tools/strings/strings.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace kd::strings {
namespace {

TEST(StringsTest, FoldsASCIIOnly) {
  EXPECT_TRUE(EqualFoldASCII("Posts_2", "pOSTS_2"));
  EXPECT_FALSE(EqualFoldASCII("posts", "post"));
  // Non-ASCII bytes compare as they are.
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(ToLowerASCII("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(ToUpperASCII("desc"), "DESC");

  // Keys that fold alike land in the same entry; lookups take views.
  std::unordered_map<std::string, int, FoldHashASCII, FoldEqualASCII> by_name{{"Posts", 1}};
  EXPECT_EQ(by_name.find(std::string_view("pOsTs"))->second, 1);
  EXPECT_EQ(by_name.find(std::string_view("postss")), by_name.end());
}

TEST(StringsTest, DecodesRunesAndRejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    char32_t rune;
    size_t length;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kInvalidRune, 1},          // overlong
      {"\xed\xa0\x80", kInvalidRune, 1},      // surrogate
      {"\xf4\x90\x80\x80", kInvalidRune, 1},  // beyond U+10FFFF
      {"\xe2\x82", kInvalidRune, 1},          // truncated
      {"\x80", kInvalidRune, 1},              // lone continuation byte
  };
  for (const auto& c : cases) {
    size_t length = 0;
    EXPECT_EQ(DecodeRune(c.text, &length), c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(CountCodePoints("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6);
}

TEST(StringsTest, TrimsUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80 \t x y \xc2\xa0\n"), "x y");
  EXPECT_EQ(TrimUnicodeSpace(" \xe2\x80\x83 "), "");
  // A trailing malformed byte is not space and stays.
  EXPECT_EQ(TrimUnicodeSpace(" x\xe2\x80"), "x\xe2\x80");
}

}  // namespace
}  // namespace kd::strings
