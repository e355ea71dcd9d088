/*
 * Tests a JSON object held as a map with string keys, with values that are free-form JSON by
 * default or of one fixed type. Columns are scanned into the map and written back as text with the
 * top-level keys in sorted order, so the expected strings don't depend on insertion order. A
 * default-constructed map is null but still prints as "{}".
 */
#include "tools/types/json_map.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace kd::types {
namespace {

TEST(JSONMapTest, Scan) {
  struct Case {
    SQLValue value;
    std::string want;  // String() of the result, or the error message
    bool ok;
  };
  // A NULL column, empty text and the JSON text null all give an empty map, while numbers fail
  // with a message that repeats them.
  const Case cases[] = {
      {nullptr, "{}", true},
      {std::string(), "{}", true},
      {Blob{}, "{}", true},
      {std::string("null"), "{}", true},
      // Keys come out sorted; nested objects keep their own order.
      {std::string(R"({"b": 1, "a": {"y": 1, "x": 2.5}})"), R"({"a":{"y":1,"x":2.5},"b":1})", true},
      {Blob{R"({"k":"v"})"}, R"({"k":"v"})", true},
      {int64_t{5}, R"(failed to unmarshal JSONMap[T] value: "5")", false},
      {0.25, R"(failed to unmarshal JSONMap[T] value: "0.25")", false},
  };
  for (const Case& c : cases) {
    auto scanned = JSONMap<>::Scan(c.value);
    ASSERT_EQ(scanned.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? scanned->String() : scanned.error().Message(), c.want);
  }
  for (std::string bad : {"[1]", R"({"a":)", "12"}) {
    EXPECT_FALSE(JSONMap<>::Scan(bad)) << bad;
  }
  // This is a valid object, but its string value doesn't fit the integer element type, so the scan
  // fails.
  EXPECT_FALSE(JSONMap<int64_t>::Scan(std::string(R"({"a":"x"})")));
}

TEST(JSONMapTest, NullColumnIsAnEmptyMap) {
  auto map = JSONMap<>::Scan(nullptr);
  ASSERT_TRUE(map);
  // Scanning NULL produces a usable empty map, not the null state of a default-constructed one.
  EXPECT_FALSE(map->is_null());
  EXPECT_TRUE(map->entries().empty());
  EXPECT_EQ(map->Value(), SQLValue(std::string("{}")));
}

TEST(JSONMapTest, GetSetAndOutput) {
  JSONMap<> map;
  EXPECT_TRUE(map.is_null());
  EXPECT_EQ(map.String(), "{}");
  // Get returns a pointer, so a missing key (no pointer) differs from a key that holds JSON null.
  EXPECT_EQ(map.Get("a"), nullptr);

  map.Set("zeta", "last");
  map.Set("alpha", nullptr);
  // The braces build a JSON array of two numbers, written as [1,2].
  map.Set("mid", boost::json::value{1, 2});
  map.Set("zeta", "replaced");
  EXPECT_FALSE(map.is_null());
  ASSERT_NE(map.Get("alpha"), nullptr);
  EXPECT_TRUE(map.Get("alpha")->is_null());  // present, holding null
  EXPECT_EQ(*map.Get("zeta"), "replaced");
  EXPECT_EQ(map.String(), R"({"alpha":null,"mid":[1,2],"zeta":"replaced"})");

  auto back = JSONMap<>::Scan(map.Value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);

  // Given out of order on purpose, so the output below proves the sorting for typed values as
  // well.
  JSONMap<int64_t> counts{{"b", 2}, {"a", 1}};
  boost::json::value doc = {{"counts", boost::json::value_from(counts)}};
  EXPECT_EQ(boost::json::serialize(doc), R"({"counts":{"a":1,"b":2}})");
  EXPECT_EQ(boost::json::value_to<JSONMap<int64_t>>(doc.at("counts")), counts);
}

}  // namespace
}  // namespace kd::types
