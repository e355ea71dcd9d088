// JSON form of a Store: the entries as one object. Kept apart from store.h so that only the code
// that encodes a store pays for Boost.JSON.
#pragma once

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <string>
#include <vector>

#include "tools/errors/error.h"
#include "tools/store/store.h"

namespace kd::store {

// The entries as one object, keys in lexical order.
template <class V>
boost::json::object ToJSON(const Store<std::string, V>& store) {
  auto all = store.GetAll();
  std::vector<const typename Store<std::string, V>::Map::value_type*> entries;
  entries.reserve(all.size());
  for (const auto& entry : all) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  boost::json::object out;
  out.reserve(entries.size());
  for (const auto* entry : entries)
    out.emplace(entry->first, boost::json::value_from(entry->second));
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
