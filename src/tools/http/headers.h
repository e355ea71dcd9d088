// Headers: the header fields of a request or response in arrival order, names compared without
// regard to case. A message has a handful of fields, so a flat list beats a hash map here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kd::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value under the name, or "".
  std::string_view Get(std::string_view name) const;
  // The last value under the name, or "" (proxies append their hop at the end).
  std::string_view Last(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every field of the name by one with the value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper-case,
// the others lower-case. A name holding a space or a character outside the token set is returned
// as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The value with CR, LF and NUL replaced by spaces: what reaches the wire can never start a
// new header line, whatever text a handler put into it.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace kd::http
