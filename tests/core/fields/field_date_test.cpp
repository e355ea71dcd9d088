/*
 * Exercises the date field from raw input to saved settings. Raw values are normalized to UTC text
 * with milliseconds, values placed on a record are checked against the required flag and the
 * optional bounds, and the bounds themselves are checked against each other. An empty DateTime
 * stands for "no value" or "no bound" throughout and is written as empty text. The tests change
 * the settings of the fixture's field directly, so each table row sets the ones it depends on.
 */
#include "core/fields/field_date.h"

#include "support/field_checks.h"

namespace kd::core {
namespace {

using boost::json::value;
using types::DateTime;

// GoogleTest builds a new fixture for each test, so bounds set in one test do not reach another.
// The name "due" has to match the key the tests pass to SetRaw, since the field finds its value by
// name.
class DateFieldTest : public test::FieldTest {
 protected:
  DateFieldTest() {
    field_.SetId("date1");
    field_.SetName("due");
  }
  DateField field_;
};

// An offset is applied, not dropped: 05:04:05+02:00 becomes 03:04:05.000Z. A date without a time
// becomes midnight. Unreadable text, null and booleans give empty text with a successful result,
// so the caller sees no error at this step.
TEST_F(DateFieldTest, PrepareValueKeepsTheTextFormAndTurnsUnreadableInputIntoZero) {
  struct Case {
    boost::json::value raw;
    std::string want;
  } cases[] = {
      {"2024-01-02 03:04:05.678Z", "2024-01-02 03:04:05.678Z"},
      {"2024-01-02T05:04:05+02:00", "2024-01-02 03:04:05.000Z"},
      {"2024-01-02", "2024-01-02 00:00:00.000Z"},
      {0, "1970-01-01 00:00:00.000Z"},  // integers are Unix seconds
      {"", ""},
      {"not a date", ""},
      {nullptr, ""},
      {true, ""},
  };
  auto record = NewRecord();
  for (const auto& c : cases) {
    auto v = field_.PrepareValue(*record, c.raw);
    ASSERT_TRUE(v) << c.raw;
    EXPECT_EQ(*v, boost::json::value(c.want)) << c.raw;
  }
}

// Both bounds are inclusive: a value equal to min or max passes, and one millisecond outside
// either fails. A number is refused here although PrepareValue accepts integers, because
// validation expects an already prepared value.
TEST_F(DateFieldTest, ValidateValue) {
  const std::string min = "2024-01-01 00:00:00.000Z";
  const std::string max = "2024-12-31 00:00:00.000Z";
  struct Case {
    bool required;
    bool bounded;
    boost::json::value input;
    std::string code;
    std::string message;
  } cases[] = {
      {false, true, "", "ok", ""},
      {false, true, nullptr, "ok", ""},  // never set
      {true, false, "", "validation_required", "cannot be blank"},
      {true, false, nullptr, "validation_required", "cannot be blank"},
      {true, true, value(min), "ok", ""},
      {true, true, value(max), "ok", ""},
      {false, true, "2023-12-31 23:59:59.999Z", "validation_min_greater_equal_than_required",
       "must be no less than " + min},
      {false, true, "2024-12-31 00:00:00.001Z", "validation_max_less_equal_than_required",
       "must be no greater than " + max},
      {false, false, "1900-01-01 00:00:00.000Z", "ok", ""},
      {false, false, 17, "validation_unsupported_value_type", "Invalid or unsupported value type."},
      {false, false, "someday", "validation_unsupported_value_type",
       "Invalid or unsupported value type."},
  };
  for (const auto& c : cases) {
    field_.Required = c.required;
    // A default DateTime switches the bound off, which is why the 1900 row passes.
    field_.Min = c.bounded ? DateTime::ParseDateTime(min) : DateTime();
    field_.Max = c.bounded ? DateTime::ParseDateTime(max) : DateTime();
    auto record = NewRecord();
    // A null row leaves the record untouched, to cover a field that was never set.
    if (!c.input.is_null()) record->SetRaw("due", c.input);
    auto e = test::ValueError(field_.ValidateValue(ctx_, app_, *record));
    EXPECT_EQ(e.code, c.code) << c.input;
    EXPECT_EQ(e.Rendered(), c.message) << c.input;
  }
}

// A missing bound on either side is valid, and so are equal bounds. When max is even one
// millisecond before min, the error is reported under "max" alone.
TEST_F(DateFieldTest, ValidateSettings) {
  const DateTime day = DateTime::ParseDateTime("2024-05-05 10:00:00.000Z");
  struct Case {
    DateTime min, max;
    std::string name;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, {}, "due", {}},
      {day, day, "due", {}},
      {{}, day, "due", {}},
      {day, {}, "due", {}},
      {day,
       day.Add(std::chrono::milliseconds(-1)),
       "due",
       {{"max", "validation_date_out_of_range"}}},
      // Compared in the millisecond text form: 500 microseconds apart is the same instant there.
      {day.Add(std::chrono::microseconds(500)), day, "due", {}},
      {{}, {}, "expand", {{"name", "validation_not_in_invalid"}}},
  };
  for (const auto& c : cases) {
    field_.Min = c.min;
    field_.Max = c.max;
    // The name is set per row because the last row tests the name rule, with both bounds off.
    field_.SetName(c.name);
    EXPECT_EQ(test::SettingsErrors(field_.ValidateSettings(ctx_, app_, Collection{})), c.want)
        << c.min << " / " << c.max;
  }
}

TEST_F(DateFieldTest, SettingsJSON) {
  EXPECT_EQ(field_.ColumnType(app_), "TEXT DEFAULT '' NOT NULL");

  boost::json::object zero;
  field_.WriteSettings(zero);
  EXPECT_EQ(zero, (boost::json::object{{"min", ""}, {"max", ""}, {"required", false}}));

  field_.Min = DateTime::ParseDateTime("2024-01-01 00:00:00.000Z");
  field_.Max = DateTime::ParseDateTime("2024-12-31 23:59:59.999Z");
  field_.Required = true;
  boost::json::object out;
  field_.WriteSettings(out);
  EXPECT_EQ(out["min"], "2024-01-01 00:00:00.000Z");
  EXPECT_EQ(out["max"], "2024-12-31 23:59:59.999Z");

  // RoundTrip returns a general field, so the cast also proves that the type survived. A wrong
  // type would give null, which the next line stops on before it is used.
  auto copy = std::dynamic_pointer_cast<DateField>(RoundTrip(field_));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Min, field_.Min);
  EXPECT_EQ(copy->Max, field_.Max);
  EXPECT_TRUE(copy->Required);
  EXPECT_EQ(copy->GetName(), "due");

  // Settings are read strictly: a number is no date here, and "yes" is no bool. The message must
  // quote the key so that the faulty setting can be found.
  struct Bad {
    const char* json;
    const char* key;
  } bad[] = {{R"({"min": 5})", "\"min\""}, {R"({"required": "yes"})", "\"required\""}};
  for (const auto& b : bad) {
    auto r = DateField().ReadSettings(boost::json::parse(b.json).as_object());
    ASSERT_FALSE(r) << b.json;
    EXPECT_NE(r.error().Message().find(b.key), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace kd::core
