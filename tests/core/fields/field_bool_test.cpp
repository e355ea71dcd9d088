/*
 * Checks how the boolean field converts loose input, judges stored values and settings, and keeps
 * its settings through JSON. The tests share no state: each builds its own field. Conversion and
 * validation are separate steps. PrepareValue turns text and numbers into a real bool, while
 * ValidateValue reads what SetRaw left on the record and converts nothing, so the text "true" is
 * fine for the first and refused by the second.
 */
#include "core/fields/field_bool.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

using test::CodeOf;

TEST(BoolFieldTest, PrepareValueConvertsToBool) {
  BoolField f;
  Record record(std::make_shared<Collection>());
  const std::vector<std::pair<boost::json::value, bool>> cases = {
      {true, true}, {false, false}, {"true", true},   {"TRUE", true},
      {"1", true},  {"t", true},    {"false", false}, {"yes", false},
      {"", false},  {1, true},      {0, false},       {nullptr, false}};
  // Unrecognized text such as "yes" gives false, not a failed result.
  for (const auto& [raw, want] : cases) {
    auto got = f.PrepareValue(record, raw);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, boost::json::value(want)) << boost::json::serialize(raw);
  }
}

TEST(BoolFieldTest, ValueAndSettings) {
  App app = NewBaseApp({});
  auto collection = std::make_shared<Collection>();
  BoolField f;
  f.SetId("b1");
  f.SetName("flag");
  // The field is captured by reference, so the SetRequired call below changes what later calls
  // check.
  auto validate = [&](boost::json::value value) {
    Record record(collection);
    record.SetRaw("flag", std::move(value));
    return f.ValidateValue(Context::Background(), app, record);
  };
  EXPECT_EQ(CodeOf(validate(false)), "");
  EXPECT_EQ(CodeOf(validate("true")), "validation_unsupported_value_type");
  // For a bool, required means it must be true: false counts as blank.
  f.SetRequired(true);
  EXPECT_EQ(CodeOf(validate(false)), "validation_required");
  EXPECT_EQ(CodeOf(validate(true)), "");

  EXPECT_EQ(f.ColumnType(app), "BOOLEAN DEFAULT FALSE NOT NULL");
  EXPECT_TRUE(f.ValidateSettings(Context::Background(), app, *collection));
  f.SetName("Collection_via_x");
  EXPECT_EQ(test::SettingsCodes(f.ValidateSettings(Context::Background(), app, *collection)),
            (test::Codes{{"name", "validation_found_via"}}));
}

TEST(BoolFieldTest, SettingsJSONRoundTrip) {
  auto f = std::make_shared<BoolField>();
  f->SetName("flag");
  f->SetRequired(true);
  FieldsList list;
  list.Add(f);
  const std::string text = list.String();
  // No id was set, yet one starting with the type name is written, and it must be the same on
  // every run for this literal to match.
  EXPECT_EQ(text, R"([{"hidden":false,"id":"bool3522489242","name":"flag","presentable":false,)"
                  R"("required":true,"system":false,"type":"bool"}])");
  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  EXPECT_EQ(decoded.String(), text);
}

}  // namespace
}  // namespace kd::core
