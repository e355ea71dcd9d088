/*
 * Follows a JSON field's value from raw input to the stored text, then checks its limits and
 * settings. PrepareValue may parse text into a JSON value, SetRaw places a value on the record as
 * it is, and DriverValue serializes that value for the database. Validation measures the
 * serialized form, so quotes count towards the size. Numbers with no JSON form, such as infinity
 * and NaN, are errors at preparation and at validation.
 */
#include "core/fields/field_json.h"

#include <limits>

#include "support/field_checks.h"

namespace kd::core {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The field's name "meta" is the key under which the tests set values on records.
class JSONFieldTest : public test::FieldTest {
 protected:
  JSONFieldTest() {
    field_.SetId("json1");
    field_.SetName("meta");
  }
  JSONField field_;
};

// Text that parses as a whole is replaced by its JSON value, so "12" becomes a number. Text that
// starts like JSON but does not parse, such as "{broken" or "1 2", is kept as plain text without
// an error.
TEST_F(JSONFieldTest, PrepareValueKeepsJSONTextAndWrapsPlainText) {
  struct Case {
    value raw;
    value want;
  } cases[] = {
      {"hello", "hello"},
      {R"({"a":1})", object{{"a", 1}}},
      {"{broken", "{broken"},
      {"", ""},
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"12", 12},
      {"-1.5", -1.5},
      {R"("quoted")", "quoted"},
      {"[1, 2]", array{1, 2}},
      // Only texts that open like JSON are tried; the rest, JSON or not, stay text.
      {R"( {"a":1})", R"( {"a":1})"},
      {"nulls", "nulls"},
      {"True", "True"},
      {"1 2", "1 2"},
      {"-", "-"},
      // Values that are not text are JSON already.
      {nullptr, nullptr},
      {object{{"b", array{true}}}, object{{"b", array{true}}}},
      {3.25, 3.25},
  };
  auto record = NewRecord();
  for (const auto& c : cases) {
    auto v = field_.PrepareValue(*record, c.raw);
    ASSERT_TRUE(v) << c.raw;
    EXPECT_EQ(*v, c.want) << c.raw;
  }
  // Infinity cannot be written as JSON, so this is a failure and not a fallback to text.
  EXPECT_FALSE(field_.PrepareValue(*record, array{std::numeric_limits<double>::infinity()}));
}

// Text is stored with its quotes, so an empty string becomes two quote characters and stays
// distinct from null. Null is passed on as null, not as the text "null".
TEST_F(JSONFieldTest, StoredValueIsTheJSONText) {
  EXPECT_EQ(field_.ColumnType(app_), "JSON DEFAULT NULL");
  struct Case {
    value input;
    value stored;
  } cases[] = {
      {object{{"a", 1}}, R"({"a":1})"},
      {"hello", R"("hello")"},
      {"", R"("")"},
      {1.5, "1.5"},
      {array{}, "[]"},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto record = NewRecord();
    record->SetRaw("meta", c.input);
    auto stored = field_.DriverValue(*record);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored) << c.input;
  }
}

// Required refuses null, empty text, an empty array and an empty object, but accepts 0, false and
// a single space. The default limit is inclusive: 5242878 letters plus two quotes make exactly
// 5242880 bytes and pass, and one more letter fails.
TEST_F(JSONFieldTest, ValidateValue) {
  struct Case {
    int64_t max_size;
    bool required;
    value input;
    std::string code;
    std::string message;
  } cases[] = {
      {0, false, nullptr, "ok", ""},
      {0, true, nullptr, "validation_required", "cannot be blank"},
      {0, true, "", "validation_required", "cannot be blank"},
      {0, true, array{}, "validation_required", "cannot be blank"},
      {0, true, object{}, "validation_required", "cannot be blank"},
      {0, true, 0, "ok", ""},
      {0, true, false, "ok", ""},
      {0, true, " ", "ok", ""},
      // The size is that of the JSON text: "hello" with its quotes is 7 bytes.
      {7, false, "hello", "ok", ""},
      {6, false, "hello", "validation_json_size_limit", "The maximum allowed JSON size is 6 bytes"},
      {0, false, value(std::string(5242878, 'x')), "ok", ""},
      {0, false, value(std::string(5242879, 'x')), "validation_json_size_limit",
       "The maximum allowed JSON size is 5242880 bytes"},
      {0, false, array{1, std::numeric_limits<double>::quiet_NaN()}, "validation_invalid_json",
       "Must be a valid json value"},
  };
  for (const auto& c : cases) {
    field_.MaxSize = c.max_size;
    field_.Required = c.required;
    auto record = NewRecord();
    record->SetRaw("meta", c.input);
    auto e = test::ValueError(field_.ValidateValue(ctx_, app_, *record));
    EXPECT_EQ(e.code, c.code) << c.max_size << " " << c.required;
    EXPECT_EQ(e.Rendered(), c.message);
    // The parameter is looked up just for size errors, because at() throws when the key is absent.
    if (c.code == "validation_json_size_limit") {
      EXPECT_EQ(e.params.at("maxSize"), c.max_size > 0 ? std::to_string(c.max_size) : "5242880");
    }
  }
}

// Zero is valid and selects the default size. The largest valid setting is 9007199254740991, which
// is 2^53 - 1.
TEST_F(JSONFieldTest, SettingsAndBodySize) {
  struct Case {
    int64_t max_size;
    std::map<std::string, std::string> want;
    int64_t body;
  } cases[] = {
      {0, {}, 5242880},
      {100, {}, 100},
      {9007199254740991, {}, 9007199254740991},
      {9007199254740992,
       {{"maxSize", "validation_max_less_equal_than_required"}},
       9007199254740992},
      {-1, {{"maxSize", "validation_min_greater_equal_than_required"}}, 5242880},
  };
  for (const auto& c : cases) {
    field_.MaxSize = c.max_size;
    EXPECT_EQ(test::SettingsErrors(field_.ValidateSettings(ctx_, app_, Collection{})), c.want)
        << c.max_size;
    // The body size is computed without regard to the settings check: a setting that is too large
    // is returned unchanged, while -1 gives the default.
    EXPECT_EQ(field_.CalculateMaxBodySize(), c.body);
  }

  boost::json::object zero;
  // A new field is needed for the zero settings, since the loop left -1 in the fixture's.
  JSONField().WriteSettings(zero);
  EXPECT_EQ(zero, (boost::json::object{{"maxSize", 0}, {"required", false}}));

  field_.MaxSize = 1024;
  field_.Required = true;
  auto copy = std::dynamic_pointer_cast<JSONField>(RoundTrip(field_));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->MaxSize, 1024);
  EXPECT_TRUE(copy->Required);
  // A number given as text is refused, not converted to 1.
  auto r = JSONField().ReadSettings(boost::json::parse(R"({"maxSize": "1"})").as_object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("\"maxSize\""), std::string::npos);
}

}  // namespace
}  // namespace kd::core
