/*
 * Matches text against lists whose elements may be anchored regular expressions, and turns text,
 * string lists and JSON values into unique non-empty strings. Matching goes through one
 * process-wide cache of compiled patterns, the only state kept between calls. Arrays, whether JSON
 * values or decoded from text, become a vector of strings that is deduplicated and then cleared of
 * empties, while text that does not decode becomes a single element.
 */
#include "tools/list/list.h"

#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "tools/store/store.h"

namespace kd::list {
namespace {

// A null pointer marks a pattern known to be invalid, so it is not compiled again.
using PatternCache = store::Store<std::string, std::shared_ptr<const RE2>>;

PatternCache& Patterns() {
  static PatternCache cache;
  return cache;
}

std::shared_ptr<const RE2> Compile(const std::string& pattern) {
  // A stored null pointer is a hit too: the test is whether an entry exists, so a known invalid
  // pattern returns null here without being compiled.
  if (auto cached = Patterns().GetOk(pattern)) return *cached;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  std::shared_ptr<const RE2> result = re->ok() ? re : nullptr;
  // Lookup and store are separate steps, so two threads may compile the same pattern at once; each
  // returns its own result, stored or not.
  Patterns().SetIfLessThanLimit(pattern, result, kMaxCachedPatterns);
  return result;
}

bool IsAnchoredPattern(std::string_view s) {
  // The size test comes first because front() and back() are undefined on an empty view.
  return s.size() >= 2 && s.front() == '^' && s.back() == '$';
}

std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  // Shortest form that reads back to the same number ("1.5", "3", "1e+21").
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
  return ec == std::errc() ? std::string(buf, end) : boost::json::serialize(v);
}

std::string ElementText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::null:
      return "";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return NumberText(v);
    default:
      return boost::json::serialize(v);
  }
}

// The strings of a JSON array of strings (null elements read as empty), or nothing when the text
// is not one.
std::optional<std::vector<std::string>> DecodeStringArray(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed.get_array().size());
  for (const auto& element : parsed.get_array()) {
    if (element.is_string()) {
      out.emplace_back(element.get_string());
    } else if (!element.is_null()) {
      // One element of another type rejects the whole array, so ["a",1] is later kept as plain
      // text.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

bool ExistInSliceWithRegex(std::string_view text, const std::vector<std::string>& list) {
  for (const std::string& element : list) {
    // Equality is tried first, so "^a$" also matches the literal text "^a$", and exact hits need
    // no compilation.
    if (element == text) return true;
    if (!IsAnchoredPattern(element)) continue;
    auto re = Compile(element);
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

int CachedPatternsCount() { return Patterns().Length(); }

namespace {

std::vector<std::string> UniqueNonEmpty(std::vector<std::string> list) {
  std::vector<std::string> out = ToUniqueSlice(std::move(list));
  // Deduplication has left at most one empty string to erase.
  std::erase(out, std::string());
  return out;
}

}  // namespace

std::vector<std::string> ToUniqueStringSlice(const std::vector<std::string>& list) {
  return UniqueNonEmpty(list);
}

std::vector<std::string> ToUniqueStringSlice(std::string_view text) {
  if (text.empty()) return {};
  // A JSON array must contain "[", so other texts skip the parser. For example, ["a","","a"] gives
  // one element, a, while [1] decodes as no string array and stays the text "[1]".
  if (text.find('[') != std::string_view::npos) {
    if (auto decoded = DecodeStringArray(text)) return UniqueNonEmpty(std::move(*decoded));
  }
  return {std::string(text)};
}

std::vector<std::string> ToUniqueStringSlice(const std::string& text) {
  return ToUniqueStringSlice(std::string_view(text));
}

std::vector<std::string> ToUniqueStringSlice(const char* text) {
  // A string_view must not be built from a null pointer, so null is read as empty text and gives
  // an empty list.
  return ToUniqueStringSlice(std::string_view(text == nullptr ? "" : text));
}

std::vector<std::string> ToUniqueStringSlice(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::object:
      return {};
    case boost::json::kind::string:
      return ToUniqueStringSlice(std::string_view(value.get_string()));
    case boost::json::kind::array: {
      std::vector<std::string> texts;
      texts.reserve(value.get_array().size());
      // Strings inside an array are not decoded again, unlike a top-level string. [1,"a",null,1]
      // becomes "1", "a", "", "1" and ends as "1", "a".
      for (const auto& element : value.get_array()) texts.push_back(ElementText(element));
      return UniqueNonEmpty(std::move(texts));
    }
    default:
      return ToUniqueStringSlice(std::vector<std::string>{ElementText(value)});
  }
}

}  // namespace kd::list
