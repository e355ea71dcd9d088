#include "tools/types/json_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace kd::types {
namespace {

TEST(JSONTextTest, FormatFloat) {
  struct Case {
    double value;
    std::string_view want;
  };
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
  const std::string_view text =
      R"({"z":1,"a":[true,false,null,-5,18446744073709551615,2.5],"s":"q\"\\\n\u0001é"})";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteJSON(*parsed), text);  // member order kept, numbers as written

  boost::json::value odd = {std::numeric_limits<double>::quiet_NaN(), 1.0};
  EXPECT_EQ(WriteJSON(odd), "[null,1]");

  for (std::string_view bad : {"", "{", "[1,]", "nul", "1 2"}) {
    EXPECT_FALSE(ParseJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace kd::types
