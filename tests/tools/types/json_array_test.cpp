/*
 * Tests a typed JSON list that is read from a database column and written back as JSON text.
 * Scanning either yields a list or an error whose message repeats the offending value. A list can
 * be null internally, yet its output is "[]" in that case too, so the tests check the null state
 * and the text separately.
 */
#include "tools/types/json_array.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace kd::types {
namespace {

TEST(JSONArrayTest, Scan) {
  struct Case {
    SQLValue value;
    std::string want;  // String() of the result, or the error message
    bool ok;
  };
  // A NULL column is an error, whereas the JSON text null is accepted as an empty list. Numbers
  // are refused even though they would be valid JSON.
  const Case cases[] = {
      {std::string(R"(["a", "b"])"), R"(["a","b"])", true},
      {Blob{R"(["x"])"}, R"(["x"])", true},
      {std::string(), "[]", true},
      {Blob{}, "[]", true},
      {std::string("null"), "[]", true},
      {nullptr, R"(Failed to unmarshal JSONArray value: "<nil>".)", false},
      {int64_t{12}, R"(Failed to unmarshal JSONArray value: "12".)", false},
      {1.5, R"(Failed to unmarshal JSONArray value: "1.5".)", false},
  };
  for (const Case& c : cases) {
    auto scanned = JSONArray<std::string>::Scan(c.value);
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error depending on the expected outcome.
    ASSERT_EQ(scanned.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? scanned->String() : scanned.error().Message(), c.want);
  }
  // Text that is not JSON, or not a list of the element type, is an error.
  for (std::string bad : {"[1", "{}", R"(["a", 1])", " "}) {
    // A single space is not treated like empty text, and one element of the wrong type rejects the
    // whole list.
    EXPECT_FALSE(JSONArray<std::string>::Scan(bad)) << bad;
  }
}

TEST(JSONArrayTest, EmptyStringIsAnEmptyList) {
  auto list = JSONArray<int64_t>::Scan(std::string());
  ASSERT_TRUE(list);
  // Empty text gives a real list with no elements, unlike a default-constructed one, which is
  // null.
  EXPECT_FALSE(list->is_null());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(list->Value(), SQLValue(std::string("[]")));
}

TEST(JSONArrayTest, Output) {
  JSONArray<std::string> null_list;
  EXPECT_TRUE(null_list.is_null());
  EXPECT_EQ(null_list.String(), "[]");
  EXPECT_EQ(null_list.Value(), SQLValue(std::string("[]")));

  // Whole doubles are written without a fraction, and large ones with a signed exponent.
  EXPECT_EQ((JSONArray<double>{1.5, 2, 1e21}).String(), "[1.5,2,1e+21]");
  EXPECT_EQ((JSONArray<std::string>{"a\"b", "\n"}).String(), R"(["a\"b","\n"])");

  auto mixed =
      JSONArray<boost::json::value>::Scan(std::string(R"([1, "two", {"b": null, "a": [true]}])"));
  ASSERT_TRUE(mixed);
  // Spaces are dropped, but object members keep their input order, "b" before "a".
  EXPECT_EQ(mixed->String(), R"([1,"two",{"b":null,"a":[true]}])");

  // Value and scan are inverse.
  JSONArray<int64_t> numbers{3, -1, 7};
  auto back = JSONArray<int64_t>::Scan(numbers.Value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, numbers);

  // Embedded in other JSON through Boost.JSON's conversions.
  boost::json::value doc = {{"tags", boost::json::value_from(numbers)}};
  EXPECT_EQ(boost::json::serialize(doc), R"({"tags":[3,-1,7]})");
  EXPECT_EQ(boost::json::value_to<JSONArray<int64_t>>(doc.at("tags")), numbers);
}

}  // namespace
}  // namespace kd::types
