// JSONMap<T>: an object kept in one column as JSON text, normally with arbitrary JSON values.
//
// The entries are held sorted, so the JSON text has its keys in lexical order and the same map
// always gives the same text. A default-constructed map is null and is written as "{}".
#pragma once

#include <fmt/core.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/errors/error.h"
#include "tools/types/json_text.h"
#include "tools/types/quote.h"
#include "tools/types/sql_value.h"

namespace kd::types {

template <class T = boost::json::value>
class JSONMap {
 public:
  using Map = std::map<std::string, T, std::less<>>;

  JSONMap() = default;
  explicit JSONMap(Map entries) : entries_(std::move(entries)) {}
  JSONMap(std::initializer_list<typename Map::value_type> entries) : entries_(Map(entries)) {}

  bool is_null() const { return !entries_.has_value(); }

  const Map& entries() const {
    static const auto* const kEmpty = new Map();
    return entries_ ? *entries_ : *kEmpty;
  }
  // The entries for changing; a null map becomes an empty one.
  Map& mutable_entries() {
    if (!entries_) entries_.emplace();
    return *entries_;
  }

  // The value under the key, or null when there is none.
  const T* Get(std::string_view key) const {
    if (!entries_) return nullptr;
    auto it = entries_->find(key);
    return it == entries_->end() ? nullptr : &it->second;
  }
  void Set(std::string key, T value) {
    mutable_entries().insert_or_assign(std::move(key), std::move(value));
  }

  boost::json::value ToJSON() const {
    boost::json::object out;
    out.reserve(entries().size());
    for (const auto& [key, value] : entries()) out.emplace(key, boost::json::value_from(value));
    return out;
  }

  // The JSON text, which is also the column value.
  std::string String() const { return WriteJSON(ToJSON()); }
  SQLValue Value() const { return String(); }

  // A JSON object (null gives a null map); a value that does not convert to T is an error.
  static Result<JSONMap> FromJSON(const boost::json::value& json) {
    if (json.is_null()) return JSONMap();
    if (!json.is_object()) return Fail("JSONMap: the JSON value is not an object");
    Map entries;
    for (const auto& member : json.get_object()) {
      auto converted = boost::json::try_value_to<T>(member.value());
      if (!converted) {
        return Failf("JSONMap: key {}: {}", QuoteGo(member.key()), converted.error().message());
      }
      entries.insert_or_assign(std::string(member.key()), std::move(*converted));
    }
    return JSONMap(std::move(entries));
  }

  // A TEXT or BLOB column holding JSON; an empty one, like NULL, reads as an empty map.
  static Result<JSONMap> Scan(const SQLValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) return JSONMap(Map());
    auto text = TextOrBytes(value);
    if (!text) {
      return Failf("failed to unmarshal JSONMap[T] value: {}", QuoteGo(SQLValueText(value)));
    }
    if (text->empty()) return JSONMap(Map());
    auto json = ParseJSON(*text);
    if (!json) return Wrap(json.error(), "JSONMap");
    return FromJSON(*json);
  }

  bool operator==(const JSONMap&) const = default;

 private:
  std::optional<Map> entries_;
};

template <class T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const JSONMap<T>& map) {
  json = map.ToJSON();
}

template <class T>
boost::json::result<JSONMap<T>> tag_invoke(const boost::json::try_value_to_tag<JSONMap<T>>&,
                                           const boost::json::value& json) {
  auto map = JSONMap<T>::FromJSON(json);
  if (!map) return boost::json::make_error_code(boost::json::error::not_object);
  return std::move(*map);
}

}  // namespace kd::types
