// The value that crosses the database boundary: what a statement binds and what a column scans
// into. Its alternatives are the storage classes of the engine (NULL, INTEGER, REAL, TEXT, BLOB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kd::types {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using SQLValue = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// The content of a TEXT or BLOB value; nothing for the other kinds.
inline std::optional<std::string_view> TextOrBytes(const SQLValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return std::string_view(*text);
  if (const auto* blob = std::get_if<Blob>(&value)) return std::string_view(blob->bytes);
  return std::nullopt;
}

// The value written as text for messages: "<nil>" for NULL, numbers in decimal, text and bytes
// as they are.
std::string SQLValueText(const SQLValue& value);

}  // namespace kd::types
