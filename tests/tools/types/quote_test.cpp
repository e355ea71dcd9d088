/*
 * Checks that QuoteGo wraps text in double quotes, leaves printable Unicode readable and escapes
 * the rest, with one table of inputs and exact results.
 */
#include "tools/types/quote.h"

#include <gtest/gtest.h>

namespace kd::types {
namespace {

TEST(QuoteGoTest, Escapes) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"héllo wörld ✓ 😀", "\"héllo wörld ✓ 😀\""},
      {"\u00a0\u00ad\u200b\u2028\ufeff\u0085", R"("\u00a0\u00ad\u200b\u2028\ufeff\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, beyond U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteGo(c.input), c.want) << c.want;
}

}  // namespace
}  // namespace kd::types
