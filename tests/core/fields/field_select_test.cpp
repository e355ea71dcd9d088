/*
 * Checks how a select field brings loose input to one option or to a list without repeats, then
 * validates, edits and stores it. MaxSelect decides the shape: at 0 or 1 the value is a single
 * text, above that a list. The tests change the settings of one shared field in place, so table
 * rows set what they need before they use it. gtest builds a new fixture for each test, so such
 * changes don't reach the next test.
 */
#include "core/fields/field_select.h"

#include "support/field_checks.h"

namespace kd::core {
namespace {

using boost::json::array;
using boost::json::value;

class SelectFieldTest : public test::FieldTest {
 protected:
  SelectFieldTest() {
    field_.SetId("select1");
    field_.SetName("tags");
    field_.Values = {"a", "b", "c"};
  }
  SelectField field_;
};

TEST_F(SelectFieldTest, PrepareValueNormalisesToAUniqueList) {
  // Each raw value is prepared twice, once as single and once as multiple. "x" and "y" are not
  // among the field's options but are kept, so checking options is left to ValidateValue. Text
  // that starts like an array but doesn't parse, "[not json", stays plain text.
  struct Case {
    value raw;
    value single;
    value multiple;
  } cases[] = {
      {"a", "a", array{"a"}},
      {array{"a", "b", "a", ""}, "b", array{"a", "b"}},
      {R"(["x","y","x"])", "y", array{"x", "y"}},
      {"[not json", "[not json", array{"[not json"}},
      {"", "", array{}},
      {nullptr, "", array{}},
      {array{}, "", array{}},
      {5, "5", array{"5"}},
  };
  auto record = NewRecord();
  for (const auto& c : cases) {
    field_.MaxSelect = 1;
    EXPECT_EQ(*field_.PrepareValue(*record, c.raw), c.single) << c.raw;
    field_.MaxSelect = 2;
    EXPECT_EQ(*field_.PrepareValue(*record, c.raw), c.multiple) << c.raw;
  }
}

TEST_F(SelectFieldTest, ValidateValue) {
  struct Case {
    int64_t max_select;
    bool required;
    value input;
    // A pass is "ok" here, not an empty code.
    std::string code;
    std::string message;
    std::map<std::string, std::string> params;
  } cases[] = {
      {1, false, "", "ok", "", {}},
      {1, true, "", "validation_required", "cannot be blank", {}},
      {3, true, array{}, "validation_required", "cannot be blank", {}},
      {1, true, "b", "ok", "", {}},
      {3, true, array{"a", "c"}, "ok", "", {}},
      {2,
       false,
       array{"a", "b", "c"},
       "validation_too_many_values",
       "Select no more than 2",
       {{"maxSelect", "2"}}},
      // maxSelect 0 means one.
      {0,
       false,
       array{"a", "b"},
       "validation_too_many_values",
       "Select no more than 1",
       {{"maxSelect", "1"}}},
      {3, false, array{"a", "A"}, "validation_invalid_value", "Invalid value A", {{"value", "A"}}},
      {1, false, "z", "validation_invalid_value", "Invalid value z", {{"value", "z"}}},
      // Duplicates count once.
      {1, false, array{"a", "a"}, "ok", "", {}},
  };
  for (const auto& c : cases) {
    field_.MaxSelect = c.max_select;
    field_.Required = c.required;
    auto record = NewRecord();
    // The input is stored unprepared, and ValidateValue counts before a single select is cut to
    // its last option: "a" and "b" against a limit of 1 fail, though PrepareValue would keep just
    // "b". Options match by exact case, so "A" is not "a".
    record->SetRaw("tags", c.input);
    auto e = test::ValueError(field_.ValidateValue(ctx_, app_, *record));
    EXPECT_EQ(e.code, c.code) << c.input;
    EXPECT_EQ(e.Rendered(), c.message) << c.input;
    EXPECT_EQ(e.params, c.params) << c.input;
  }
}

TEST_F(SelectFieldTest, ValidateSettings) {
  // maxSelect may not exceed the number of values, so 3 against two values fails. With no values
  // the limit is still 1: a maxSelect of 1 adds no second error, but 2 does.
  struct Case {
    std::vector<std::string> values;
    int64_t max_select;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"a", "b"}, 0, {}},
      {{"a", "b"}, 2, {}},
      {{"a", "b"}, 3, {{"maxSelect", "validation_max_less_equal_than_required"}}},
      {{"a"}, -1, {{"maxSelect", "validation_min_greater_equal_than_required"}}},
      {{}, 1, {{"values", "validation_required"}}},
      {{},
       2,
       {{"values", "validation_required"},
        {"maxSelect", "validation_max_less_equal_than_required"}}},
  };
  for (const auto& c : cases) {
    field_.Values = c.values;
    field_.MaxSelect = c.max_select;
    EXPECT_EQ(test::SettingsErrors(field_.ValidateSettings(ctx_, app_, Collection{})), c.want)
        << c.values.size() << " values, maxSelect " << c.max_select;
  }
  field_.Values = {"a", "b"};
  field_.MaxSelect = 3;
  auto r = field_.ValidateSettings(ctx_, app_, Collection{});
  EXPECT_EQ(r.error().Message(), "maxSelect: must be no greater than 2.");
}

TEST_F(SelectFieldTest, SettersAppendPrependAndRemove) {
  field_.MaxSelect = 3;
  auto record = NewRecord();
  auto set = [&](std::string_view key, value raw) {
    auto setter = field_.FindSetter(key);
    ASSERT_TRUE(setter) << key;
    setter(*record, raw);
  };
  struct Case {
    value start;
    std::string key;
    value raw;
    value want;
  } cases[] = {
      {array{"a"}, "tags+", array{"b", "a"}, array{"a", "b"}},
      {array{"a", "b"}, "+tags", "c", array{"c", "a", "b"}},
      {array{"a", "b"}, "tags-", "a", array{"b"}},
      {array{"c", "a", "b"}, "tags-", R"(["c","x"])", array{"a", "b"}},
      {array{"a"}, "+tags", array{"b", "", "a"}, array{"b", "a"}},
      {array{"a", "b"}, "tags", "c", array{"c"}},
      {array{"a"}, "tags-", "a", array{}},
      {nullptr, "tags+", "a", array{"a"}},
  };
  // The start value is written anew for each row, so rows don't depend on their order. Repeats
  // keep their first place: ["b","","a"] put before ["a"] joins to b, a, a and ends as ["b","a"].
  for (const auto& c : cases) {
    record->SetRaw("tags", c.start);
    set(c.key, c.raw);
    EXPECT_EQ(record->GetRaw("tags"), c.want) << c.start << " " << c.key << " " << c.raw;
  }

  // A single select keeps the last element of the combined list.
  field_.MaxSelect = 1;
  record->SetRaw("tags", "a");
  set("tags+", "b");
  EXPECT_EQ(record->GetRaw("tags"), "b");
  set("+tags", "c");
  // "c" goes in front of "b", so "b" is still last and the prepend has no effect.
  EXPECT_EQ(record->GetRaw("tags"), "b");
  set("tags-", "b");
  EXPECT_EQ(record->GetRaw("tags"), "");

  // A key must be the exact name with at most one sign, and a leading minus isn't one of the
  // accepted forms.
  for (const char* other : {"tag", "tags*", "tags+-", "+tags+", "-tags", "title+", "tagsx"}) {
    EXPECT_FALSE(field_.FindSetter(other)) << other;
  }
}

TEST_F(SelectFieldTest, ColumnTypeAndStoredValue) {
  // In list mode the stored value is one text that holds the JSON array, not an array value. A
  // null input gives the same as the column default, "" or "[]".
  struct Case {
    int64_t max_select;
    value input;
    std::string column;
    bool multiple;
    value stored;
  } cases[] = {
      {0, "a", "TEXT DEFAULT '' NOT NULL", false, "a"},
      {1, array{"a", "b"}, "TEXT DEFAULT '' NOT NULL", false, "b"},
      {1, nullptr, "TEXT DEFAULT '' NOT NULL", false, ""},
      {2, array{"a", "b"}, "JSON DEFAULT '[]' NOT NULL", true, R"(["a","b"])"},
      {2, "c", "JSON DEFAULT '[]' NOT NULL", true, R"(["c"])"},
      {2, nullptr, "JSON DEFAULT '[]' NOT NULL", true, "[]"},
  };
  for (const auto& c : cases) {
    field_.MaxSelect = c.max_select;
    auto record = NewRecord();
    record->SetRaw("tags", c.input);
    EXPECT_EQ(field_.ColumnType(app_), c.column);
    EXPECT_EQ(field_.IsMultiple(), c.multiple);
    auto stored = field_.DriverValue(*record);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored) << c.input;
  }
}

TEST_F(SelectFieldTest, SettingsJSON) {
  boost::json::object zero;
  SelectField().WriteSettings(zero);
  // An empty Values list is written as null, not as an empty array.
  EXPECT_EQ(zero,
            (boost::json::object{{"values", nullptr}, {"maxSelect", 0}, {"required", false}}));

  field_.MaxSelect = 2;
  field_.Required = true;
  auto copy = std::dynamic_pointer_cast<SelectField>(RoundTrip(field_));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Values, field_.Values);
  EXPECT_EQ(copy->MaxSelect, 2);
  EXPECT_TRUE(copy->Required);

  SelectField lenient;
  // A double is accepted for maxSelect if it is whole: 2.0 reads as 2, while 1.5 and the text "2"
  // are refused below.
  ASSERT_TRUE(lenient.ReadSettings(boost::json::parse(R"({"maxSelect": 2.0})").as_object()));
  EXPECT_EQ(lenient.MaxSelect, 2);

  struct Bad {
    const char* json;
    const char* key;
  } bad[] = {
      {R"({"values": "a"})", "\"values\""},
      {R"({"values": ["a", 1]})", "\"values\""},
      {R"({"maxSelect": 1.5})", "\"maxSelect\""},
      {R"({"maxSelect": "2"})", "\"maxSelect\""},
  };
  for (const auto& b : bad) {
    auto r = SelectField().ReadSettings(boost::json::parse(b.json).as_object());
    ASSERT_FALSE(r) << b.json;
    // The quotes are part of the search, so the message must hold the key in quoted form.
    EXPECT_NE(r.error().Message().find(b.key), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace kd::core
