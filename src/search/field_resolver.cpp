/*
 * Reduces text to the characters allowed in quoted SQL names and issues numbered names for the
 * parameters and aliases of one query.
 */
#include "search/field_resolver.h"

namespace kd::search {

std::string SafeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_.*-@#").find(c) != std::string_view::npos;
    // Other characters are dropped, not rejected: "a b;c" becomes "abc".
    if (keep) out.push_back(c);
  }
  return out;
}

std::string FieldResolver::NextName(std::string_view prefix, size_t width) {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string name(prefix);
  name.append(width, '0');
  // The counter is written in base 62 from the right over the zeros: with width 5, number 61 gives
  // "0000z" and 62 gives "00010".
  uint64_t n = names_issued_++;
  for (size_t i = name.size(); i > prefix.size() && n > 0; --i, n /= kDigits.size()) {
    name[i - 1] = kDigits[n % kDigits.size()];
  }
  return name;
}

}  // namespace kd::search
