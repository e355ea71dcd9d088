// Reading a column straight into a field's value gives what preparing the column's text gives.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/fields/field.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

// For each registered field type, the type's own ScanValue is set against the base version that
// goes through text. Both must agree on failing as well as on the value.
TEST(FieldScanTest, ColumnsReadStraightMatchTheirTextForm) {
  using Kind = ColumnValue::Kind;
  // Each entry is kind, integer, real and text. Several values sit on edges: -9007199254740993
  // can't be held by a double and would end in 992, "[1," is broken JSON, and 30 February and hour
  // 24 don't exist.
  const std::vector<ColumnValue> columns = {
      {Kind::kNull, 0, 0, {}},
      {Kind::kInteger, 0, 0, {}},
      {Kind::kInteger, 1, 0, {}},
      {Kind::kInteger, 2, 0, {}},
      {Kind::kInteger, -9007199254740993, 0, {}},
      {Kind::kReal, 0, 1.0, {}},
      {Kind::kReal, 0, 0.30000000000000004, {}},
      {Kind::kReal, 0, -1e21, {}},
      {Kind::kText, 0, 0, ""},
      {Kind::kText, 0, 0, " +5 "},
      {Kind::kText, 0, 0, "TRUE"},
      {Kind::kText, 0, 0, "t"},
      {Kind::kText, 0, 0, "plain text"},
      {Kind::kText, 0, 0, R"({"a":[1,2.5,null]})"},
      {Kind::kText, 0, 0, "[1,"},
      {Kind::kText, 0, 0, R"(["x","y","x"])"},
      {Kind::kText, 0, 0, "2024-01-02 03:04:05.678Z"},
      {Kind::kText, 0, 0, "2024-01-02T03:04:05.678Z"},
      {Kind::kText, 0, 0, "2024-02-30 03:04:05.678Z"},
      {Kind::kText, 0, 0, "2024-01-02 24:04:05.678Z"},
      {Kind::kText, 0, 0, "0001-01-01 00:00:00.000Z"},
      {Kind::kText, 0, 0, "0000-03-01 12:00:00.000Z"},
  };
  auto collection = NewBaseCollection("things");
  auto record = NewRecord(collection);
  for (const auto& [type, factory] : Fields()) {
    auto field = factory();
    field->SetName("f");
    for (const auto& column : columns) {
      auto direct = field->ScanValue(*record, column);
      // The qualified name switches off virtual dispatch, so the base version runs even where the
      // type overrides it.
      auto through_text = field->Field::ScanValue(*record, column);
      ASSERT_EQ(direct.has_value(), through_text.has_value()) << type;
      // When both fail there is nothing to compare, and neither result holds a value to read.
      if (!direct) continue;
      EXPECT_EQ(*direct, *through_text)
          << type << " of " << column.Text().value_or("NULL") << ": "
          << boost::json::value(*direct).kind() << " vs " << through_text->kind();
    }
  }
}

}  // namespace
}  // namespace kd::core
