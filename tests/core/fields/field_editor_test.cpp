/*
 * Covers the editor field's size limit, value rules and settings. The limit counts bytes, not
 * characters, and a setting of zero selects the default of 5242880. The same setting drives both
 * the body size calculation and the check of a record's value, while ValidateSettings decides
 * separately whether the setting itself is acceptable.
 */
#include "core/fields/field_editor.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

using test::CodeOf;

// Zero and negative settings both fall back to 5242880, which is 5 * 1024 * 1024; a positive one
// is returned as it is.
TEST(EditorFieldTest, MaxBodySize) {
  EditorField f;
  for (auto [setting, want] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 5242880}, {-1, 5242880}, {100, 100}}) {
    f.SetMaxSize(setting);
    EXPECT_EQ(f.CalculateMaxBodySize(), want) << setting;
  }
}

TEST(EditorFieldTest, ValueRules) {
  App app = NewBaseApp({});
  auto collection = std::make_shared<Collection>();
  EditorField f;
  f.SetName("body");
  // A new record per call keeps values apart, while the field is shared by reference, so the
  // stricter settings further down apply to later calls.
  auto validate = [&](boost::json::value value) {
    Record record(collection);
    record.SetRaw("body", std::move(value));
    return f.ValidateValue(Context::Background(), app, record);
  };
  EXPECT_EQ(CodeOf(validate("")), "");
  EXPECT_EQ(CodeOf(validate(boost::json::string(5242880, 'a'))), "");
  EXPECT_EQ(CodeOf(validate(boost::json::string(5242881, 'a'))), "validation_content_size_limit");
  // Null is an unsupported type here, not an empty text, even while the field is optional.
  EXPECT_EQ(CodeOf(validate(nullptr)), "validation_unsupported_value_type");

  f.SetRequired(true);
  // "<p>hi</p>" is exactly 9 bytes (3 + 2 + 4), so it shows that the limit is inclusive.
  f.SetMaxSize(9);
  EXPECT_EQ(CodeOf(validate("")), "validation_required");
  EXPECT_EQ(CodeOf(validate("<p>hi</p>")), "");
  auto r = validate("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // 5 characters, 10 bytes
  ASSERT_EQ(CodeOf(r), "validation_content_size_limit");
  EXPECT_EQ(r.error().Message(), "The maximum allowed content size is 9 bytes");
  EXPECT_EQ(validation::AsFieldError(r.error())->params.at("maxSize"), "9");
}

TEST(EditorFieldTest, SettingsPrepareAndJSON) {
  App app = NewBaseApp({});
  Collection collection;
  auto f = std::make_shared<EditorField>();
  f->SetName("body");
  // A negative size is refused as a setting even though CalculateMaxBodySize copes with it. The
  // accepted range ends at kMaxSafeInt, so one more fails with the other code.
  f->SetMaxSize(-1);
  f->SetId("x");
  EXPECT_EQ(test::SettingsCodes(f->ValidateSettings(Context::Background(), app, collection)),
            (test::Codes{{"maxSize", "validation_min_greater_equal_than_required"}}));
  f->SetMaxSize(EditorField::kMaxSafeInt + 1);
  EXPECT_EQ(test::SettingsCodes(f->ValidateSettings(Context::Background(), app, collection)),
            (test::Codes{{"maxSize", "validation_max_less_equal_than_required"}}));

  Record record(std::make_shared<Collection>());
  EXPECT_EQ(*f->PrepareValue(record, false), boost::json::value("false"));
  EXPECT_EQ(f->ColumnType(app), "TEXT DEFAULT '' NOT NULL");

  // The id is cleared so that the list's text shows a generated one in place of "x".
  f->SetId("");
  f->SetMaxSize(1024);
  f->SetConvertURLs(true);
  FieldsList list;
  list.Add(f);
  const std::string text = list.String();
  EXPECT_EQ(text, R"([{"convertURLs":true,"hidden":false,"id":"editor3685223346","maxSize":1024,)"
                  R"("name":"body","presentable":false,"required":false,"system":false,)"
                  R"("type":"editor"}])");
  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  EXPECT_EQ(decoded.String(), text);
  // A fractional size is an error; it is not cut down to 1.
  EXPECT_FALSE(f->FromJSON(boost::json::parse(R"({"maxSize":1.5})").as_object()));
}

}  // namespace
}  // namespace kd::core
