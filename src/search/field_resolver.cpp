/*
 * Reduces text to the ASCII characters allowed in a quoted SQL name and drops the rest: "a b]c"
 * becomes "abc".
 */
#include "search/field_resolver.h"

namespace kd::search {

std::string SafeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_.*-@#").find(c) != std::string_view::npos;
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace kd::search
