/*
 * Turns stored columns and JSON settings into the forms a field works with. A column read goes
 * through ScanValue, which hands the column's text form to the type's own PrepareValue; ScanText
 * and ScanDateTime are shortcuts that fall back to it when the column holds another kind. ToJSON
 * and FromJSON handle the common keys here and leave the rest to the type's WriteSettings and
 * ReadSettings. NewField makes a blank field from a type name, which FromJSON can then fill.
 */
#include "core/fields/field.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/fields/fields_list.h"
#include "tools/types/datetime.h"

namespace kd::core {

std::optional<std::string> ColumnValue::Text() const {
  switch (kind) {
    case Kind::kNull:
      return std::nullopt;
    case Kind::kInteger:
      return std::to_string(integer);
    case Kind::kReal:
      // Gives the shortest digits that read back as the same double, so 0.1 becomes "0.1".
      return fmt::format("{}", real);
    case Kind::kText:
      return std::string(text);
  }
  return std::nullopt;
}

Result<boost::json::value> Field::ScanText(const Record& record, const ColumnValue& column) const {
  if (column.kind == ColumnValue::Kind::kText) return boost::json::value(column.text);
  if (column.kind == ColumnValue::Kind::kNull) return boost::json::value("");
  // Qualified so that the base version runs: an override of ScanValue calls this helper, and a
  // virtual call would come straight back without end. An integer 12 reaches PrepareValue this way
  // as "12".
  return Field::ScanValue(record, column);
}

Result<boost::json::value> Field::ScanDateTime(const Record& record,
                                               const ColumnValue& column) const {
  // Text in any other form, like the remaining kinds, takes the slower way through PrepareValue.
  if (column.kind == ColumnValue::Kind::kText && types::IsDateTimeText(column.text)) {
    return boost::json::value(column.text);
  }
  return Field::ScanValue(record, column);
}

Result<boost::json::value> Field::ScanValue(const Record& record, const ColumnValue& column) const {
  auto text = column.Text();
  return PrepareValue(record,
                      text ? boost::json::value(boost::json::string(*text)) : boost::json::value());
}

boost::json::object Field::ToJSON() const {
  boost::json::object settings;
  // The type writes first, so a common key set below wins over the same key written by the type.
  WriteSettings(settings);
  settings["id"] = id_;
  settings["name"] = name_;
  settings["system"] = system_;
  settings["hidden"] = hidden_;
  settings["presentable"] = presentable_;
  settings["type"] = Type();
  // Objects built from maps are written with their keys in lexical order.
  std::vector<std::pair<std::string, boost::json::value>> sorted;
  for (auto& [k, v] : settings) sorted.emplace_back(std::string(k), std::move(v));
  // A boost::json::object keeps insertion order, so filling a new one from the sorted list fixes
  // the order of the output.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  boost::json::object out;
  out.reserve(sorted.size());
  for (auto& [k, v] : sorted) out.emplace(k, std::move(v));
  return out;
}

Result<> Field::FromJSON(const boost::json::object& in) {
  auto text = [&in](const char* key, std::string& out) -> Result<> {
    if (const auto* v = in.if_contains(key)) {
      if (v->is_null()) return {};
      if (!v->is_string()) return Failf("field {:?}: expected text", key);
      out = std::string(v->get_string());
    }
    return {};
  };
  auto flag = [&in](const char* key, bool& out) -> Result<> {
    if (const auto* v = in.if_contains(key)) {
      if (v->is_null()) return {};
      if (!v->is_bool()) return Failf("field {:?}: expected a boolean", key);
      out = v->get_bool();
    }
    return {};
  };
  // The braced list runs all five reads before the loop tests the first result. A bad "id"
  // therefore still lets a valid "name" be assigned; the earliest failure in list order is
  // returned, and the type's settings are then not read.
  for (auto r : {text("id", id_), text("name", name_), flag("system", system_),
                 flag("hidden", hidden_), flag("presentable", presentable_)}) {
    if (!r) return r;
  }
  return ReadSettings(in);
}

FieldPtr NewField(std::string_view type) {
  const auto& registry = Fields();
  auto it = registry.find(type);
  if (it == registry.end()) return nullptr;
  return it->second();
}

}  // namespace kd::core
