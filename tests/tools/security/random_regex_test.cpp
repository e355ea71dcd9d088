#include "tools/security/random_regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>

namespace kd::security {
namespace {

// Generates many strings for the pattern and checks each against an independent regex engine.
std::set<std::string> Sample(std::string_view pattern, int times = 200) {
  const RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  std::set<std::string> seen;
  for (int i = 0; i < times; ++i) {
    auto s = RandomStringByRegex(pattern);
    if (!s) {
      ADD_FAILURE() << pattern << ": " << s.error().Message();
      break;
    }
    if (!RE2::FullMatch(*s, re)) {
      ADD_FAILURE() << pattern << " does not match " << *s;
      break;
    }
    seen.insert(*s);
  }
  return seen;
}

std::set<size_t> Lengths(const std::set<std::string>& strings) {
  std::set<size_t> lengths;
  for (const std::string& s : strings) lengths.insert(s.size());
  return lengths;
}

TEST(RandomRegexTest, FixedLengthClass) {
  for (const std::string& s : Sample("[a-z0-9]{15}")) {
    ASSERT_EQ(s.size(), 15u);
    ASSERT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << s;
  }
}

TEST(RandomRegexTest, OutputsMatch) {
  const std::string_view patterns[] = {
      "abc",
      "a.b",
      "(?s).{5}",
      "\\d\\D\\w\\W\\s\\S",
      "[^a-z]{3}",
      "[\\d\\s_-]{4}",
      "[a-]x[-b]",
      "[]a]",
      "[^]a]",
      "[[:alpha:]][[:^digit:]][[:xdigit:]]{4}",
      "(?i)[a-c]{8}",
      "(?i)abc",
      "x(?i:y)z",
      "(ab|cd)+",
      "(?:x|y){3}",
      "(?P<year>\\d{4})-(?P<month>\\d\\d)",
      "a*b+c?",
      "a*?b+?c??d{2,3}?",
      "(?U)a*",
      "\\Q.*+?\\E\\.",
      "\\Qab\\E{3}",
      "\\x41\\x{1F600}\\101\\0\\t\\n\\[\\]\\{\\}\\\\",
      "é{2}[α-ω]",
      "[\\x{D000}-\\x{E000}]",
      "[^\\x00-\\x{10FFFE}]",
      "a{,3}x{2,a}y{",
      "]}",
      "((a|b)(c|d)){2}",
      "(a{0})b",
      "[a-a][😀-😂]",
  };
  for (std::string_view pattern : patterns) Sample(pattern, 50);
}

TEST(RandomRegexTest, Counts) {
  struct Case {
    std::string_view pattern;
    std::set<size_t> lengths;  // what 300 draws must produce, all of it and nothing else
  };
  // The upper bound is never produced; "?" therefore gives nothing and an open bound below the
  // lower one means exactly the lower one.
  const Case cases[] = {
      {"a{3}", {3}},
      {"a{2,4}", {2, 3}},
      {"a{2,}", {2, 3, 4, 5}},
      {"a{10,}", {10}},
      {"a*", {0, 1, 2, 3, 4, 5}},
      {"a+", {1, 2, 3, 4, 5}},
      {"a?", {0}},
      {"a{0}", {0}},
      {"a{0,1}", {0}},
      {"(ab){2}", {4}},
      {"a{1000}", {1000}},
      {"(?:a{2}|bbbbb)", {2, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lengths(Sample(c.pattern, 300)), c.lengths) << c.pattern;
  }
}

TEST(RandomRegexTest, DrawsCoverChoices) {
  EXPECT_EQ(Sample("a|b|c", 300), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Sample("[0-3]", 300), (std::set<std::string>{"0", "1", "2", "3"}));
  // "." is the class A-Z, a-z and 0-9.
  std::set<char> dot;
  for (const std::string& s : Sample(".{10}", 300)) dot.insert(s.begin(), s.end());
  EXPECT_EQ(dot.size(), 62u);
}

// Every character of a class comes up equally often, however the class splits into ranges (ids
// come from [a-z0-9]{15}: a skew there is lost entropy). 200,000 draws over n characters give each
// a count of 200,000/n with a standard deviation below sqrt(200,000/n): the ±15% band is over 8
// deviations wide for n <= 62, so a fair draw never leaves it, while drawing a range first and
// then a character in it puts the digits of [a-z0-9] at +80%.
TEST(RandomRegexTest, ClassDrawsAreUniform) {
  struct Case {
    std::string_view item;
    size_t characters;
  };
  const Case cases[] = {
      {"[a-z0-9]", 36},
      {".", 62},
      {"[^\\x01-\\x{10FFFD}]", 3},  // negated: U+0000, U+10FFFE and U+10FFFF
  };
  constexpr int kDraws = 200'000;
  for (const Case& c : cases) {
    const std::string pattern = "(?:" + std::string(c.item) + "){1000}";
    std::map<std::string, int> counts;
    for (int i = 0; i < kDraws / 1000; ++i) {
      auto s = RandomStringByRegex(pattern);
      ASSERT_TRUE(s) << pattern;
      for (size_t pos = 0; pos < s->size();) {
        const auto lead = static_cast<unsigned char>((*s)[pos]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++counts[s->substr(pos, length)];
        pos += length;
      }
    }
    EXPECT_EQ(counts.size(), c.characters) << c.item;
    const double expected = static_cast<double>(kDraws) / static_cast<double>(c.characters);
    for (const auto& [character, count] : counts) {
      EXPECT_NEAR(count, expected, 0.15 * expected) << c.item << " gave " << character;
    }
  }
}

TEST(RandomRegexTest, UnsupportedOperators) {
  struct Case {
    std::string_view pattern;
    int op;
  };
  const Case cases[] = {
      {"[^\\x00-\\x{10FFFF}]", 1},  // no character at all
      {"", 2},
      {"()", 2},
      {"a|", 2},  // refused whatever branch a draw would take
      {"(?:)x", 2},
      {"(?m)^a", 7},
      {"(?m)a$", 8},
      {"^a", 9},
      {"\\Aa", 9},
      {"a$", 10},
      {"a\\z", 10},
      {"\\ba", 11},
      {"a\\B", 12},
      {"(x|(y|^))+", 9},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      auto s = RandomStringByRegex(c.pattern);
      ASSERT_FALSE(s) << c.pattern << " gave " << *s;
      ASSERT_EQ(s.error().Message(), "unsupported pattern operator " + std::to_string(c.op))
          << c.pattern;
    }
  }
}

std::string NestedGroups(size_t depth) {
  std::string pattern(depth, '(');
  pattern += 'a';
  pattern.append(depth, ')');
  return pattern;
}

TEST(RandomRegexTest, SyntaxErrorsAndLimits) {
  EXPECT_EQ(RandomStringByRegex(NestedGroups(200)).value_or(""), "a");

  const std::string patterns[] = {
      "(",
      ")",
      "a)",
      "(a",
      "(?:a",
      "[a",
      "[",
      "[^",
      "[z-a]",
      "[a-\\d]",
      "*",
      "+a",
      "?",
      "{2}",
      "a**",
      "a+?+",
      "a{2}{3}",
      "a*{2}",
      "\\",
      "a\\",
      "\\q",
      "\\1",
      "\\8",
      "\\C",
      "\\Z",
      "\\x{110000}",
      "\\x{D800}",
      "\\xZ",
      "\\pL",
      "[\\p{Greek}]",
      "a{1001}",
      "a{2,1001}",
      "a{3,2}",
      "a{99999999999999999999}",
      "(?P<>a)",
      "(?P<a-b>a)",
      "(?P<n>a)(?P<n>b)",
      "(?P<n",
      "(?=a)",
      "(?!a)",
      "(?<=a)b",
      "(?<!a)b",
      "(?P=n)",
      "(?#c)",
      "(?i",
      "(?-)",
      "(?z)",
      "[[:foo:]]",
      "\xff",
      "a\xc3",
      "\xed\xa0\x80",  // invalid UTF-8, a surrogate
      NestedGroups(201),
      "((a{1000}){1000}){1000}",  // far too much output
      "(a{1000}){1000}",
      "((((((((((a*)*)*)*)*)*)*)*)*)*)*",
  };
  for (const std::string& pattern : patterns) {
    auto s = RandomStringByRegex(pattern);
    ASSERT_FALSE(s) << pattern;
    EXPECT_TRUE(s.error().Message().starts_with("invalid pattern"))
        << pattern << ": " << s.error().Message();
  }
  EXPECT_EQ(RandomStringByRegex("a{1001}").error().Message(),
            "invalid pattern: invalid repeat count: `{1001}`");
  EXPECT_EQ(RandomStringByRegex("(a").error().Message(),
            "invalid pattern: missing closing ): `(a`");
  EXPECT_EQ(RandomStringByRegex("(a{1000}){100}").value_or("").size(), 100'000u);
}

}  // namespace
}  // namespace kd::security
