// The value that crosses the database boundary: bound as a parameter, read from a column.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kd::types {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT, BLOB.
using SQLValue = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

}  // namespace kd::types
