// JSONRaw: JSON bytes kept exactly as they came, for values passed through without decoding.
// Empty bytes stand for JSON null.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tools/errors/error.h"
#include "tools/types/sql_value.h"

namespace kd::types {

class JSONRaw {
 public:
  JSONRaw() = default;
  explicit JSONRaw(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // The bytes, or "null" when empty; this is also the JSON output.
  std::string String() const { return bytes_.empty() ? "null" : bytes_; }

  // The bytes decoded, to embed them in a JSON document; bytes that are not JSON are an error.
  Result<boost::json::value> ToJSON() const;

  // The column value: the bytes as TEXT, or NULL when empty.
  SQLValue Value() const;

  // TEXT and BLOB are copied unchanged; other values are stored as their JSON encoding (NULL
  // becomes "null", 12 becomes "12"). Only a non-finite REAL, which JSON cannot hold, fails.
  static Result<JSONRaw> Scan(const SQLValue& value);

  // The compact JSON text of the value.
  static JSONRaw FromJSON(const boost::json::value& json);

  bool operator==(const JSONRaw&) const = default;

 private:
  std::string bytes_;
};

// Stores the JSON bytes in the target unchanged; a null target is an error.
Result<> UnmarshalJSON(JSONRaw* target, std::string_view bytes);

}  // namespace kd::types
