/*
 * Checks list lookup by value and by pattern, removal of duplicates, and the conversion of
 * strings, text or JSON into a list of distinct non-empty strings. Pattern lookups share a cache
 * that outlives a single test. The test of its size adds enough patterns by itself to fill it, so
 * it gives the same result whichever tests ran before.
 */
#include "tools/list/list.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace kd::list {
namespace {

using Strings = std::vector<std::string>;

TEST(ListTest, ExistInSlice) {
  EXPECT_TRUE(ExistInSlice(2, std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ExistInSlice(4, std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ExistInSlice("b", Strings{"a", "b"}));
  EXPECT_FALSE(ExistInSlice("B", Strings{"a", "b"}));
  EXPECT_FALSE(ExistInSlice("", Strings{}));
}

TEST(ListTest, ExistInSliceWithRegex) {
  struct Case {
    std::string text;
    Strings list;
    bool want;
  };
  const Case cases[] = {
      {"", {}, false},
      {"abc", {"x", "abc"}, true},
      {"abc", {"^a.c$"}, true},
      {"xabc", {"^a.c$"}, false},
      {"abc", {"a.c"}, false},  // not anchored at both ends: compared as is
      {"a.c", {"a.c"}, true},
      {"abc", {"^ab"}, false},
      {"abc", {"^a(bc$"}, false},           // invalid pattern never matches...
      {"^a(bc$", {"^a(bc$"}, true},         // ...but is still compared as text
      {"abc", {"^a(bc$", "^\\w+$"}, true},  // and does not stop the search
      {"", {"^$"}, true},
      {"/api/x", {"^/api/\\w+$"}, true},
  };
  for (const auto& c : cases) {
    // Twice: the second answer comes from the cache.
    EXPECT_EQ(ExistInSliceWithRegex(c.text, c.list), c.want) << c.text;
    EXPECT_EQ(ExistInSliceWithRegex(c.text, c.list), c.want) << c.text;
  }
}

// Uses 100 more distinct patterns than the cache may hold. The final count must equal the limit,
// so the cache neither grows past it nor ends up emptied. Each pattern is also tried on a match
// and a near miss, such as "^p7$" on "p7" and "p7x", to show that answers stay right once the
// cache is full.
TEST(ListTest, RegexCacheIsBounded) {
  for (int i = 0; i < kMaxCachedPatterns + 100; ++i) {
    std::string name = "p" + std::to_string(i);
    ASSERT_TRUE(ExistInSliceWithRegex(name, {"^" + name + "$"})) << name;
    ASSERT_FALSE(ExistInSliceWithRegex(name + "x", {"^" + name + "$"})) << name;
  }
  EXPECT_EQ(CachedPatternsCount(), kMaxCachedPatterns);
}

// The first occurrence decides the place: 3, 1, 3, 2, 1 becomes 3, 1, 2. An empty string counts as
// a value here, whereas ToUniqueStringSlice drops it.
TEST(ListTest, ToUniqueSlice) {
  EXPECT_EQ(ToUniqueSlice(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(ToUniqueSlice(Strings{"", "a", ""}), (Strings{"", "a"}));
}

TEST(ListTest, ToUniqueStringSliceFromStrings) {
  EXPECT_EQ(ToUniqueStringSlice(Strings{"b", "", "a", "b", "a"}), (Strings{"b", "a"}));
  EXPECT_EQ(ToUniqueStringSlice(Strings{}), Strings{});
}

// Text that parses as a JSON array of strings is unpacked, with null elements left out. Other
// non-empty text becomes a single entry exactly as given, so " a,b " is neither split nor trimmed.
TEST(ListTest, ToUniqueStringSliceFromText) {
  struct Case {
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {" a,b ", {" a,b "}},
      {R"(["a","b","a",""])", {"a", "b"}},
      {R"(["a",null])", {"a"}},
      {"[]", {}},
      {"[invalid", {"[invalid"}},
      {"[1,2]", {"[1,2]"}},  // not a list of strings
      {R"(["a"] x)", {R"(["a"] x)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUniqueStringSlice(c.text), c.want) << c.text;
}

// A JSON string is handled like plain text, so one that itself holds an array is unpacked. Array
// elements turn into text one by one: 3.0 gives "3" and nested arrays or objects give their JSON
// form. The largest row value, 18446744073709551615, fits an unsigned 64-bit integer but not a
// signed one, so it must not pass through a signed type.
TEST(ListTest, ToUniqueStringSliceFromJson) {
  struct Case {
    std::string json;
    Strings want;
  };
  const Case cases[] = {
      {"null", {}},
      {R"({"a":1})", {}},
      {"5", {"5"}},
      {R"("x")", {"x"}},
      {R"("[\"x\",\"y\",\"x\"]")", {"x", "y"}},
      {R"(["a", 1, -2, 2.5, 3.0, true, null, "a", "", [1], {"k":1}, 18446744073709551615])",
       {"a", "1", "-2", "2.5", "3", "true", "[1]", R"({"k":1})", "18446744073709551615"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUniqueStringSlice(boost::json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace kd::list
