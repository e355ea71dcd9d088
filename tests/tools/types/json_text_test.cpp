#include "tools/types/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace kd::types {
namespace {

TEST(JSONTextTest, FormatFloat) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Plain digits are expected from 0.000001 up to 1e20; 1e21 and 1e-7 switch to an exponent
  // without zero padding. The sum 0.1 + 0.2 needs 17 digits to read back as the same double.
  const Case cases[] = {
      {1.5, "1.5"},
      {2, "2"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
}

TEST(JSONTextTest, WriteAndParse) {
  // 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer and not exact as a
  // double, so it survives only if kept unsigned.
  const std::string_view text =
      R"({"z":1,"a":[true,false,null,-5,18446744073709551615,2.5],"s":"q\"\\\n\u0001é"})";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteJSON(*parsed), text);  // member order kept, numbers as written

  // JSON has no NaN, so null is expected here, unlike the "NaN" from FormatFloat.
  boost::json::value odd = {std::numeric_limits<double>::quiet_NaN(), 1.0};
  EXPECT_EQ(WriteJSON(odd), "[null,1]");

  for (std::string_view bad : {"", "{", "[1,]", "nul", "1 2"}) {
    EXPECT_FALSE(ParseJSON(bad)) << bad;
  }
}

// Plain runs go in whole between escapes: escapes at either end and next to each other,
// multi-byte UTF-8 beside them, and bytes from 0x7F up (even invalid UTF-8) copied as they are.
TEST(JSONTextTest, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  // The literal after \x01 is split because the hex escape would swallow "ab"; the sv suffix keeps
  // the text after the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\x01"
       "ab\x1f",
       R"("\u0001ab\u001f")"},
      {"a\"\\\nb", R"("a\"\\\nb")"},
      {"\b\f\n\r\t\x0b\x1b", R"("\b\f\n\r\t\u000b\u001b")"},
      {"\0x"sv, R"("\u0000x")"},
      {"é\t☃\n😀", "\"é\\t☃\\n😀\""},
      {"\x7f\xff\xc3", "\"\x7f\xff\xc3\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJSON(boost::json::value(c.text)), c.want) << c.want;
    // Keys go through the same escaping.
    boost::json::object object;
    object[c.text] = 1;
    EXPECT_EQ(WriteJSON(object), "{" + std::string(c.want) + ":1}") << c.want;
  }
}

TEST(JSONTextTest, ArrayAndObjectWriteAsValues) {
  auto parsed = ParseJSON(R"([{"a":[1,-2,"x\ty"],"b":{}},[],18446744073709551615,0.5])");
  ASSERT_TRUE(parsed);
  const boost::json::array& array = parsed->as_array();
  EXPECT_EQ(WriteJSON(array), WriteJSON(*parsed));
  EXPECT_EQ(WriteJSON(array[0].as_object()), R"({"a":[1,-2,"x\ty"],"b":{}})");
}

TEST(JSONTextTest, IndentedText) {
  auto parsed = ParseJSON(R"({"a":[1,{"b":"x\ty"}],"e":{},"l":[],"n":null})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteIndentedJSON(*parsed),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x\\ty\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(WriteIndentedJSON(boost::json::value(2.5)), "2.5");
}

}  // namespace
}  // namespace kd::types
