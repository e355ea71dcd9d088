/*
 * Checks the id and name settings that fields share, and turns loosely typed JSON input into text,
 * numbers, booleans or text lists. ValidateCommonSettings runs both checks and files each failure
 * under its own key, so a bad id does not hide a bad name. The converters switch on the JSON kind
 * and pass strings on to the TextTo functions; they report no errors, so input that cannot be read
 * as a number or boolean becomes 0 or false.
 */
#include "core/fields/field_rules.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>

#include "tools/list/list.h"
#include "tools/strings/strings.h"
#include "tools/types/json_text.h"

namespace kd::core {

std::optional<validation::FieldError> ValidateFieldId(const std::string& id) {
  if (id.empty()) return validation::Required();
  if (id.size() > 100) return validation::LengthOutOfRange(1, 100);
  return std::nullopt;
}

std::optional<validation::FieldError> ValidateFieldName(const std::string& name) {
  if (name.empty()) return validation::Required();
  if (name.size() > 100) return validation::LengthOutOfRange(1, 100);
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // above 127 would be in a signed char.
  bool word = std::all_of(name.begin(), name.end(),
                          [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  if (!word) return validation::MatchInvalid();
  static const std::vector<std::string> kReserved = {"null", "true", "false", "_rowid_"};
  const auto& dynamic = SystemDynamicFieldNames();
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end() ||
      std::find(dynamic.begin(), dynamic.end(), name) != dynamic.end()) {
    return validation::NotInInvalid();
  }
  if (HasVia(name)) return FoundVia();
  return std::nullopt;
}

validation::FieldError FoundVia() {
  return {"validation_found_via", "The value cannot contain \"_via_\"."};
}

bool HasVia(std::string_view name) {
  // Both underscores are needed: "posts_VIA_user" matches, "via_user" does not.
  return strings::ToLowerASCII(name).find("_via_") != std::string::npos;
}

void ValidateCommonSettings(const Field& field, validation::Collector& errors) {
  if (auto e = ValidateFieldId(field.GetId())) errors.Add("id", *e);
  if (auto e = ValidateFieldName(field.GetName())) errors.Add("name", *e);
}

std::string ToText(const boost::json::value& raw) {
  switch (raw.kind()) {
    case boost::json::kind::string:
      return std::string(raw.get_string());
    case boost::json::kind::bool_:
      return raw.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(raw.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(raw.get_uint64());
    case boost::json::kind::double_:
      return types::FormatFloat(raw.get_double());
    case boost::json::kind::null:
      return "";
    default:
      // Arrays and objects end up here and become their JSON text.
      return types::WriteJSON(raw);
  }
}

// Trims, drops one leading plus, then parses: " +5 " becomes "5" and gives 5. "+-5" keeps its
// plus, so it fails to parse and gives 0.
double TextToFloat(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars takes no plus sign, which people do write ("+5").
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "12abc" stops at "a" and gives 0 instead of 12. A number out
  // of range, such as "1e999", gives 0 too.
  return ec == std::errc() && end == s.data() + s.size() ? out : 0;
}

bool TextToBool(std::string_view s) {
  return s == "1" || strings::EqualFoldASCII(s, "t") || strings::EqualFoldASCII(s, "true");
}

double ToFloat(const boost::json::value& raw) {
  switch (raw.kind()) {
    case boost::json::kind::double_:
      return raw.get_double();
    case boost::json::kind::int64:
      // Above 2^53 not every integer fits a double: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(raw.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(raw.get_uint64());
    case boost::json::kind::bool_:
      return raw.get_bool() ? 1 : 0;
    case boost::json::kind::string:
      return TextToFloat(raw.get_string());
    default:
      return 0;
  }
}

bool ToBool(const boost::json::value& raw) {
  switch (raw.kind()) {
    case boost::json::kind::bool_:
      return raw.get_bool();
    case boost::json::kind::int64:
      return raw.get_int64() != 0;
    case boost::json::kind::uint64:
      return raw.get_uint64() != 0;
    case boost::json::kind::double_:
      return raw.get_double() != 0;
    case boost::json::kind::string:
      // Text follows a narrower rule than numbers: the number 2 is true, the text "2" is false.
      return TextToBool(raw.get_string());
    default:
      return false;
  }
}

std::vector<std::string> ToUniqueTextList(const boost::json::value& raw) {
  return list::ToUniqueStringSlice(raw);
}

}  // namespace kd::core
