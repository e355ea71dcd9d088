/*
 * Tests a holder for raw JSON bytes that are kept as given and parsed only when a JSON value is
 * asked for. Scanning therefore accepts text that isn't JSON, and the failure appears later, on
 * conversion. Empty content stands for null in the outputs.
 */
#include "tools/types/json_raw.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace kd::types {
namespace {

TEST(JSONRawTest, Scan) {
  struct Case {
    SQLValue value;
    std::string want;
  };
  // Text and blobs pass through without a syntax check; numbers are written in their JSON form, so
  // 1e21 becomes "1e+21".
  const Case cases[] = {
      {std::string(R"({ "a" : 1 })"), R"({ "a" : 1 })"},  // bytes kept unchanged
      {std::string("not json"), "not json"},
      {Blob{"[1, 2]"}, "[1, 2]"},
      {nullptr, "null"},
      {int64_t{12}, "12"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {std::string(), "null"},  // empty bytes stand for null
  };
  for (const Case& c : cases) {
    auto raw = JSONRaw::Scan(c.value);
    ASSERT_TRUE(raw) << c.want;
    EXPECT_EQ(raw->String(), c.want);
  }
  // JSON has no notation for infinity, so this is an error and not a stored text.
  auto inf = JSONRaw::Scan(std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: +Inf");
}

TEST(JSONRawTest, Output) {
  JSONRaw empty;
  EXPECT_EQ(empty.String(), "null");
  EXPECT_EQ(empty.Value(), SQLValue(nullptr));
  ASSERT_TRUE(empty.ToJSON());
  EXPECT_TRUE(empty.ToJSON()->is_null());

  JSONRaw raw(R"({"b":1, "a":2})");
  EXPECT_EQ(raw.Value(), SQLValue(std::string(R"({"b":1, "a":2})")));
  ASSERT_TRUE(raw.ToJSON());
  EXPECT_EQ(raw.ToJSON()->at("a"), 2);
  // Construction accepts the broken text, and only parsing it reports the failure.
  EXPECT_FALSE(JSONRaw("{oops").ToJSON());

  // Going through a parsed value loses the original spacing, so the bytes come out compact.
  EXPECT_EQ(JSONRaw::FromJSON(boost::json::parse(R"({"x": [1.5, "y"]})")).bytes(),
            R"({"x":[1.5,"y"]})");
  EXPECT_EQ(JSONRaw::FromJSON(nullptr).String(), "null");
}

TEST(JSONRawTest, UnmarshalJSON) {
  JSONRaw raw;
  ASSERT_TRUE(UnmarshalJSON(&raw, R"( {"kept": "as is"} )"));
  // The surrounding spaces survive, since the input is copied and not rewritten.
  EXPECT_EQ(raw.bytes(), R"( {"kept": "as is"} )");

  // A null target is reported as an error and not dereferenced.
  auto missing = UnmarshalJSON(nullptr, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "JSONRaw: UnmarshalJSON on nil pointer");
}

}  // namespace
}  // namespace kd::types
