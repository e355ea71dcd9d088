/*
 * Renders a column value as message text according to the alternative it holds; reals go through
 * FormatFloat, so 1.0 reads as 1 and an infinity as +Inf.
 */
#include "tools/types/sql_value.h"

#include "tools/types/json_text.h"

namespace kd::types {

std::string SQLValueText(const SQLValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloat(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const Blob& v) const { return v.bytes; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kd::types
