// JSON form of a Store: the entries as one object. Kept apart from store.h so that only the code
// that encodes a store pays for Boost.JSON.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "tools/errors/error.h"
#include "tools/store/store.h"

namespace kd::store {

template <class V>
boost::json::object ToJSON(const Store<std::string, V>& store) {
  boost::json::object out;
  for (const auto& [k, v] : store.GetAll()) out[k] = boost::json::value_from(v);
  return out;
}

// Decodes a JSON object and merges its entries into the store.
template <class V>
Result<> MergeJSON(Store<std::string, V>& store, std::string_view json) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json, ec);
  if (ec) return Fail("invalid store JSON: " + ec.message());
  if (!parsed.is_object()) return Fail("invalid store JSON: expected an object");
  typename Store<std::string, V>::Map entries;
  for (const auto& [k, v] : parsed.as_object()) {
    auto value = boost::json::try_value_to<V>(v);
    if (!value) return Fail("invalid store JSON value for key " + std::string(k));
    entries.emplace(std::string(k), std::move(*value));
  }
  store.Merge(entries);
  return {};
}

}  // namespace kd::store
