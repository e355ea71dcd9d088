// JSONArray<T>: a list kept in one column as JSON text. T is any type Boost.JSON converts
// (std::string, int64_t, double, boost::json::value, ...).
//
// A default-constructed list is null; it is written as "[]" like an empty one, so a column never
// holds "null".
#pragma once

#include <fmt/core.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/errors/error.h"
#include "tools/types/json_text.h"
#include "tools/types/quote.h"
#include "tools/types/sql_value.h"

namespace kd::types {

template <class T>
class JSONArray {
 public:
  JSONArray() = default;
  explicit JSONArray(std::vector<T> items) : items_(std::move(items)) {}
  JSONArray(std::initializer_list<T> items) : items_(std::vector<T>(items)) {}

  bool is_null() const { return !items_.has_value(); }

  // The elements; none for a null list.
  const std::vector<T>& items() const {
    static const auto* const kEmpty = new std::vector<T>();
    return items_ ? *items_ : *kEmpty;
  }
  // The elements for changing; a null list becomes an empty one.
  std::vector<T>& mutable_items() {
    if (!items_) items_.emplace();
    return *items_;
  }

  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

  boost::json::value ToJSON() const {
    boost::json::array out;
    out.reserve(size());
    for (const T& item : items()) out.push_back(boost::json::value_from(item));
    return out;
  }

  // The JSON text, which is also the column value.
  std::string String() const { return WriteJSON(ToJSON()); }
  SQLValue Value() const { return String(); }

  // A JSON array (null gives a null list); an element that does not convert to T is an error.
  static Result<JSONArray> FromJSON(const boost::json::value& json) {
    if (json.is_null()) return JSONArray();
    if (!json.is_array()) return Fail("JSONArray: the JSON value is not an array");
    std::vector<T> items;
    items.reserve(json.get_array().size());
    for (const auto& item : json.get_array()) {
      auto converted = boost::json::try_value_to<T>(item);
      if (!converted) {
        return Failf("JSONArray: element {}: {}", items.size(), converted.error().message());
      }
      items.push_back(std::move(*converted));
    }
    return JSONArray(std::move(items));
  }

  // A TEXT or BLOB column holding JSON; an empty one reads as an empty list.
  static Result<JSONArray> Scan(const SQLValue& value) {
    auto text = TextOrBytes(value);
    if (!text) {
      return Failf("Failed to unmarshal JSONArray value: {}.", QuoteGo(SQLValueText(value)));
    }
    if (text->empty()) return JSONArray(std::vector<T>());
    auto json = ParseJSON(*text);
    if (!json) return Wrap(json.error(), "JSONArray");
    return FromJSON(*json);
  }

  bool operator==(const JSONArray&) const = default;

 private:
  std::optional<std::vector<T>> items_;
};

template <class T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const JSONArray<T>& array) {
  json = array.ToJSON();
}

template <class T>
boost::json::result<JSONArray<T>> tag_invoke(const boost::json::try_value_to_tag<JSONArray<T>>&,
                                             const boost::json::value& json) {
  auto array = JSONArray<T>::FromJSON(json);
  if (!array) return boost::json::make_error_code(boost::json::error::not_array);
  return std::move(*array);
}

}  // namespace kd::types
