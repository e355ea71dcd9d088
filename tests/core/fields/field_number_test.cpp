/*
 * Checks how a number field turns loose input into a double, judges record values and its own
 * settings, applies the "n", "n+" and "n-" setters, and comes back unchanged from JSON. The
 * fixture holds one app, one collection and one field named "n", whose settings the tests change
 * in place. Table rows therefore set again what they depend on, since whatever an earlier row left
 * would still apply.
 */
#include "core/fields/field_number.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

using test::CodeOf;
using test::SettingsCodes;

class NumberFieldTest : public ::testing::Test {
 protected:
  NumberFieldTest() : app_(NewBaseApp({})) { field_.SetName("n"); }

  // Stores the value with SetRaw, so nothing converts it first and ValidateValue sees the kind the
  // test passed in. That is how the integer 5 can fail as an unsupported type although
  // PrepareValue turns 3 into 3.0.
  Result<> Validate(boost::json::value value) {
    Record record(collection_);
    record.SetRaw("n", std::move(value));
    return field_.ValidateValue(Context::Background(), app_, record);
  }

  App app_;
  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  NumberField field_;
};

TEST_F(NumberFieldTest, PrepareValueConvertsToFloat) {
  Record record(collection_);
  // Text is trimmed and may carry one sign, so " 7 " gives 7 and "+5" gives 5. Input that is no
  // number, such as "+-5", "abc" or null, becomes 0 instead of an error.
  const std::vector<std::pair<boost::json::value, double>> cases = {
      {12.5, 12.5}, {3, 3},    {"-4.25", -4.25}, {" 7 ", 7},  {"+5", 5},
      {"+-5", 0},   {true, 1}, {"abc", 0},       {nullptr, 0}};
  for (const auto& [raw, want] : cases) {
    auto got = field_.PrepareValue(record, raw);
    // Boost.JSON holds 3 as an integer kind, and get_double requires that the value is a double,
    // so the kind is asserted before the read.
    ASSERT_TRUE(got && got->is_double()) << boost::json::serialize(raw);
    EXPECT_EQ(got->get_double(), want) << boost::json::serialize(raw);
  }
}

TEST_F(NumberFieldTest, ValueRules) {
  struct Case {
    std::string label;
    std::optional<double> min, max;
    bool only_int = false;
    bool required = false;
    boost::json::value value;
    std::string code;
    std::string message = "";
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Zero counts as blank: with a minimum of 5 it passes when the field isn't required, and fails
  // as "cannot be blank" when it is. Both bounds are inclusive, so 1.5 passes with min and max at
  // 1.5.
  const std::vector<Case> cases = {
      {"zero skips the range", 5, std::nullopt, true, false, 0.0, ""},
      {"zero required", std::nullopt, std::nullopt, false, true, 0.0, "validation_required",
       "cannot be blank"},
      {"within range", -5, 10, false, false, -3.0, ""},
      {"fraction with onlyInt", std::nullopt, std::nullopt, true, false, 1.5,
       "validation_only_int_constraint", "Decimal numbers are not allowed"},
      {"below min", 5, std::nullopt, false, false, 4.0, "validation_min_number_constraint",
       "Must be larger than 5.000000"},
      {"above max", std::nullopt, 10.5, false, false, 11.0, "validation_max_number_constraint",
       "Must be less than 10.500000"},
      {"bounds are inclusive", 1.5, 1.5, false, false, 1.5, ""},
      {"infinite", std::nullopt, std::nullopt, false, false, inf, "validation_not_a_number",
       "The submitted number is not properly formatted"},
      {"not a number", std::nullopt, std::nullopt, false, false, std::nan(""),
       "validation_not_a_number"},
      {"integer kind", std::nullopt, std::nullopt, false, false, 5,
       "validation_unsupported_value_type"},
      {"text", std::nullopt, std::nullopt, false, false, "5", "validation_unsupported_value_type"},
  };
  for (const auto& c : cases) {
    field_.SetMin(c.min);
    field_.SetMax(c.max);
    field_.SetOnlyInt(c.only_int);
    field_.SetRequired(c.required);
    auto r = Validate(c.value);
    EXPECT_EQ(CodeOf(r), c.code) << c.label;
    if (!c.message.empty() && !r) {
      EXPECT_EQ(r.error().Message(), c.message) << c.label;
    }
  }
}

TEST_F(NumberFieldTest, SettingsRules) {
  struct Case {
    std::string label;
    std::optional<double> min, max;
    bool only_int;
    test::Codes codes;
  };
  // Fractional bounds are refused just in combination with onlyInt. A min of 2 with a max of 1 is
  // reported under "max", not under "min", and equal bounds pass.
  const std::vector<Case> cases = {
      {"no bounds", std::nullopt, std::nullopt, true, {}},
      {"fractional bounds", 1.5, 2.5, false, {}},
      {"fractional min with onlyInt",
       1.5,
       std::nullopt,
       true,
       {{"min", "validation_only_int_constraint"}}},
      {"fractional max with onlyInt",
       std::nullopt,
       2.5,
       true,
       {{"max", "validation_only_int_constraint"}}},
      {"max below min", 2, 1, false, {{"max", "validation_min_greater_equal_than_required"}}},
      {"equal bounds", 2, 2, true, {}},
  };
  Collection collection;
  for (const auto& c : cases) {
    field_.SetId("n1");
    field_.SetMin(c.min);
    field_.SetMax(c.max);
    field_.SetOnlyInt(c.only_int);
    EXPECT_EQ(SettingsCodes(field_.ValidateSettings(Context::Background(), app_, collection)),
              c.codes)
        << c.label;
  }

  field_.SetMin(1.5);
  field_.SetMax(std::nullopt);
  field_.SetOnlyInt(true);
  auto r = field_.ValidateSettings(Context::Background(), app_, collection);
  EXPECT_EQ(test::SettingsMessage(r, "min"), "Decimal numbers are not allowed.");
  field_.SetMin(2.5);
  field_.SetMax(1);
  field_.SetOnlyInt(false);
  r = field_.ValidateSettings(Context::Background(), app_, collection);
  EXPECT_EQ(test::SettingsMessage(r, "max"), "must be no less than 2.5");
}

TEST_F(NumberFieldTest, Setters) {
  Record record(collection_);
  struct Step {
    std::string key;
    boost::json::value raw;
    double want;
  };
  // "n+" on an absent value starts from zero.
  const std::vector<Step> steps = {
      {"n+", 2, 2}, {"n", "5", 5}, {"n+", 2.5, 7.5}, {"n-", "10", -2.5}, {"n-", "x", -2.5}};
  // One record runs through the steps, so each result feeds the next: 0 + 2 = 2, then 5 replaces
  // it, 5 + 2.5 = 7.5, 7.5 - 10 = -2.5, and "x" counts as 0 and changes nothing. Reordering the
  // rows would change the expected numbers.
  for (const auto& step : steps) {
    auto set = field_.FindSetter(step.key);
    ASSERT_TRUE(set) << step.key;
    set(record, step.raw);
    ASSERT_TRUE(record.GetRaw("n").is_double());
    EXPECT_EQ(record.GetRaw("n").get_double(), step.want) << step.key;
  }
  // The modifier is a single sign behind the exact name; a sign in front or a second one finds no
  // setter.
  for (const char* key : {"m", "n*", "+n", "-n", "nn", "n+-"}) {
    EXPECT_FALSE(field_.FindSetter(key)) << key;
  }
}

TEST_F(NumberFieldTest, ColumnTypeAndJSON) {
  EXPECT_EQ(field_.ColumnType(app_), "NUMERIC DEFAULT 0 NOT NULL");

  auto f = std::make_shared<NumberField>();
  f->SetName("price");
  f->SetMax(99.5);
  f->SetOnlyInt(true);
  FieldsList list;
  list.Add(f);
  const std::string text = list.String();
  // The field was never given an id, yet the text is compared with a fixed one, so the id must
  // come out the same on each run. An unset bound is written as null.
  EXPECT_EQ(text,
            R"([{"hidden":false,"id":"number3402113753","max":99.5,"min":null,"name":"price",)"
            R"("onlyInt":true,"presentable":false,"required":false,"system":false,)"
            R"("type":"number"}])");

  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  auto copy = std::dynamic_pointer_cast<NumberField>(decoded.GetByName("price"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetMax(), 99.5);
  EXPECT_FALSE(copy->GetMin());
  EXPECT_EQ(decoded.String(), text);

  // Whole numbers are numbers too; null clears a bound.
  ASSERT_TRUE(copy->FromJSON(boost::json::parse(R"({"min":3,"max":null})").as_object()));
  EXPECT_EQ(copy->GetMin(), 3.0);
  EXPECT_FALSE(copy->GetMax());
  // JSON settings are stricter than record values: the text "3" is refused as a bound, while
  // PrepareValue reads "-4.25" as a number.
  EXPECT_FALSE(copy->FromJSON(boost::json::parse(R"({"min":"3"})").as_object()));
}

}  // namespace
}  // namespace kd::core
