// select: one or several texts out of a fixed list of values. A single select keeps a text, a
// multiple one (maxSelect > 1) a JSON array of texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fields/field.h"

namespace kd::core {

class SelectField : public Field, public SetterFinder, public DriverValuer, public MultiValuer {
 public:
  static constexpr char kType[] = "select";

  std::vector<std::string> Values;
  int64_t MaxSelect = 0;
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // The unique text list of the input: its last element (or "") when single, the list when
  // multiple.
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  bool IsMultiple() const override { return MaxSelect > 1; }

  // The stored value: the text of a single select, the JSON text of a multiple one's array.
  Result<boost::json::value> DriverValue(const Record& record) const override;

  // "<name>" sets, "<name>+" appends, "+<name>" prepends, "<name>-" removes elements.
  SetterFunc FindSetter(std::string_view key) const override;
};

}  // namespace kd::core
