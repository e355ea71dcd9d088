/*
 * Keeps a JSON value decoded in the record and as JSON text in the column. Incoming text passes
 * PrepareValue and column text passes ScanValue; both decode it under the same test,
 * LooksLikeJSON, and fall back to a plain string when it does not parse. ValidateValue then checks
 * size, finiteness and blankness on the decoded value, and DriverValue writes it as text that
 * ScanValue can decode again.
 */
#include "core/fields/field_json.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cmath>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/types/json_text.h"

namespace kd::core {
namespace {

constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Whether the text is meant as JSON rather than as a plain text: only these openings are tried,
// so that a word such as "hello" is never misread.
bool LooksLikeJSON(std::string_view text) {
  // The literals are compared whole, so "nullable" stays text. A leading space also makes a text
  // plain: " 1" is not tried.
  if (text == "null" || text == "true" || text == "false") return true;
  if (text.empty()) return false;
  char c = text.front();
  // isdigit needs an unsigned char value; a byte above 127 may be negative as a plain char, which
  // is undefined behaviour there.
  return c == '"' || c == '-' || c == '[' || c == '{' ||
         std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// JSON holds no NaN or infinity; a value carrying one cannot be stored as JSON text.
bool IsValidJSON(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      // Recursion finds a bad number at any depth: [1,[NaN]] is refused because of its inner
      // array.
      for (const auto& element : value.get_array()) {
        if (!IsValidJSON(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!IsValidJSON(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// What "required" refuses: null, "", [] and {}. Zero and false are real answers and pass.
bool IsBlank(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return value.get_string().empty();
    case boost::json::kind::array:
      return value.get_array().empty();
    case boost::json::kind::object:
      return value.get_object().empty();
    default:
      return false;
  }
}

}  // namespace

std::string JSONField::ColumnType(const App& /*app*/) const { return "JSON DEFAULT NULL"; }

Result<boost::json::value> JSONField::PrepareValue(const Record& /*record*/,
                                                   const boost::json::value& raw) const {
  if (!raw.is_string()) {
    if (!IsValidJSON(raw)) return Fail("json: unsupported value: a non-finite number");
    return raw;
  }
  std::string_view text = raw.get_string();
  if (LooksLikeJSON(text)) {
    // A failed parse is no error: "-abc" opens like a number, does not parse and stays the string
    // "-abc", while "12" becomes the number 12.
    if (auto parsed = types::ParseJSON(text)) return *std::move(parsed);
  }
  return raw;
}

Result<boost::json::value> JSONField::ScanValue(const Record& record,
                                                const ColumnValue& column) const {
  // Only text needs decoding here; the base class handles the other kinds.
  if (column.kind != ColumnValue::Kind::kText) return Field::ScanValue(record, column);
  if (LooksLikeJSON(column.text)) {
    if (auto parsed = types::ParseJSON(column.text)) return *std::move(parsed);
  }
  return boost::json::value(column.text);
}

Result<> JSONField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                  const Record& record) const {
  const int64_t max_size = CalculateMaxBodySize();
  return record.VisitRaw(GetName(), [&](const boost::json::value& value) -> Result<> {
    // The limit applies to the written form, so quotes and escapes count: the string abc takes 5
    // bytes.
    if (static_cast<int64_t>(types::WriteJSON(value).size()) > max_size) {
      validation::FieldError e{"validation_json_size_limit",
                               "The maximum allowed JSON size is {{.maxSize}} bytes",
                               {{"maxSize", std::to_string(max_size)}}};
      return Fail(e.ToError());
    }
    if (!IsValidJSON(value)) {
      return Fail(validation::FieldError{"validation_invalid_json", "Must be a valid json value"}
                      .ToError());
    }
    if (Required && IsBlank(value)) return Fail(validation::Required().ToError());
    return {};
  });
}

Result<> JSONField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                     const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  // Zero passes, since CalculateMaxBodySize turns it into the default.
  if (MaxSize < 0) {
    errors.Add("maxSize", validation::MinGreaterEqual("0"));
  } else if (MaxSize > kMaxSafeInteger) {
    errors.Add("maxSize", validation::MaxLessEqual(std::to_string(kMaxSafeInteger)));
  }
  return errors.Finish();
}

void JSONField::WriteSettings(boost::json::object& out) const {
  out["maxSize"] = MaxSize;
  out["required"] = Required;
}

Result<> JSONField::ReadSettings(const boost::json::object& in) {
  if (auto r = ReadSettingInt(in, "maxSize", MaxSize); !r) return r;
  return ReadSettingBool(in, "required", Required);
}

Result<boost::json::value> JSONField::DriverValue(const Record& record) const {
  return record.VisitRaw(GetName(), [](const boost::json::value& value) {
    // WriteJSON would turn null into the text "null"; returning a null value keeps the two apart.
    if (value.is_null()) return boost::json::value(nullptr);
    return boost::json::value(types::WriteJSON(value));
  });
}

}  // namespace kd::core
