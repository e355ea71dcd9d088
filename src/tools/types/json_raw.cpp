/*
 * Carries raw JSON bytes between columns, JSON documents and decoders; they are parsed only when
 * embedded in a document.
 */
#include "tools/types/json_raw.h"

#include <boost/json/value.hpp>
#include <cmath>

#include "tools/types/json_text.h"

namespace kd::types {

Result<boost::json::value> JSONRaw::ToJSON() const {
  if (bytes_.empty()) return boost::json::value(nullptr);
  auto json = ParseJSON(bytes_);
  if (!json) return Wrap(json.error(), "JSONRaw");
  return json;
}

SQLValue JSONRaw::Value() const {
  if (bytes_.empty()) return nullptr;
  return bytes_;
}

Result<JSONRaw> JSONRaw::Scan(const SQLValue& value) {
  // Text and blobs leave here unparsed, so malformed JSON surfaces only later, in ToJSON.
  if (auto text = TextOrBytes(value)) return JSONRaw(std::string(*text));
  // Must come before SQLValueText, which would turn an infinity into +Inf, a text JSON does not
  // have.
  if (const auto* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
    return Fail("json: unsupported value: " + FormatFloat(*number));
  }
  if (std::holds_alternative<std::nullptr_t>(value)) return JSONRaw("null");
  return JSONRaw(SQLValueText(value));
}

JSONRaw JSONRaw::FromJSON(const boost::json::value& json) { return JSONRaw(WriteJSON(json)); }

Result<> UnmarshalJSON(JSONRaw* target, std::string_view bytes) {
  if (target == nullptr) return Fail("JSONRaw: UnmarshalJSON on nil pointer");
  *target = JSONRaw(std::string(bytes));
  return {};
}

}  // namespace kd::types
