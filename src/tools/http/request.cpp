/*
 * Decodes the query string and path segments of a request and looks up values in the results.
 * Request::Query runs ParseQuery over raw_query once and keeps the outcome, which QueryValue then
 * searches; ParseQuery and UnescapePathSegment share one percent-decoder and differ in how they
 * treat "+". Path values are a list of pairs, searched from the front by name.
 */
#include "tools/http/request.h"

#include <fmt/core.h>

namespace kd::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space turns "+" into " " (form encoding).
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%41" passes at i = 0 with size 3, while "%4" has
      // size 2 and fails here, before text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const FormValues& Request::Query() const {
  // The cache is filled once, so a later change of raw_query is not seen. The parse error is
  // dropped; only the pairs that decoded remain.
  if (!query_) query_ = ParseQuery(raw_query).first;
  return *query_;
}

std::string_view Request::QueryValue(std::string_view name) const {
  const FormValues& values = Query();
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return {};
}

// Replaces the value of a known name in place, so names stay unique and PathValue can stop at its
// first hit.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

std::pair<FormValues, std::optional<Error>> ParseQuery(std::string_view text) {
  FormValues values;
  std::optional<Error> first_error;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // Without "=" the whole pair is the key: "a" and "a=" both add an empty value, and "a=b=c"
    // adds "b=c".
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto key = Unescape(raw_key, true);
    auto value = key ? Unescape(raw_value, true) : std::nullopt;
    if (!key || !value) {
      if (!first_error) first_error = Error(fmt::format("invalid URL escape \"{}\"", pair));
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  return {std::move(values), std::move(first_error)};
}

std::optional<std::string> UnescapePathSegment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  return Unescape(segment, false);
}

}  // namespace kd::http
