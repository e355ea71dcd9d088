// Helpers over lists of values: membership (exact or by regular expression) and unique lists of
// strings built from the many shapes a list arrives in (JSON text, JSON values, plain strings).
#pragma once

#include <algorithm>
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kd::list {

// Whether the list holds an element equal to the item.
template <class T, class U>
bool ExistInSlice(const U& item, const std::vector<T>& list) {
  for (const T& element : list) {
    if (element == item) return true;
  }
  return false;
}

// Whether the text equals an element, or matches an element written as a regular expression
// anchored at both ends ("^...$", RE2 syntax). Compiled patterns are cached process-wide, up to
// kMaxCachedPatterns of them (later ones are compiled on each use). An invalid pattern never
// matches. Safe for concurrent use.
bool ExistInSliceWithRegex(std::string_view text, const std::vector<std::string>& list);

inline constexpr int kMaxCachedPatterns = 500;

// The number of patterns in the cache of ExistInSliceWithRegex.
int CachedPatternsCount();

// The list without its duplicates, first occurrences kept in order. The elements kept are moved
// out of the list (pass an rvalue to spare the copy).
template <class T>
std::vector<T> ToUniqueSlice(std::vector<T> list) {
  std::vector<T> out;
  out.reserve(list.size());
  // Short lists (select values, relation ids of a form) are searched faster than hashed.
  constexpr size_t kLinearUpTo = 16;
  if (list.size() <= kLinearUpTo) {
    for (T& element : list) {
      if (std::find(out.begin(), out.end(), element) == out.end())
        out.push_back(std::move(element));
    }
    return out;
  }
  std::unordered_set<T> seen;
  for (T& element : list) {
    if (seen.insert(element).second) out.push_back(std::move(element));
  }
  return out;
}

// Unique non-empty strings, first occurrences kept in order, from:
// - a list of strings;
// - a text: a JSON array of strings when it contains "[" and decodes as one, otherwise the text
//   itself as the only element;
// - a JSON value: an array gives its elements as text (strings as they are, other values in their
//   JSON form), a string is read as the text above, another scalar gives its JSON form, null and
//   objects give nothing.
std::vector<std::string> ToUniqueStringSlice(const std::vector<std::string>& list);
std::vector<std::string> ToUniqueStringSlice(std::string_view text);
std::vector<std::string> ToUniqueStringSlice(const std::string& text);
std::vector<std::string> ToUniqueStringSlice(const char* text);
std::vector<std::string> ToUniqueStringSlice(const boost::json::value& value);

}  // namespace kd::list
