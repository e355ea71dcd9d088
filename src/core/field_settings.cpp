/*
 * Reads single settings out of a JSON object into a caller's variable and writes text lists back.
 * Each reader looks up the key, settles the absent and null cases, then checks the JSON kind. The
 * variable is assigned only once the value is accepted, so an error leaves it unchanged.
 */
#include "core/field_settings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>

namespace kd::core {

Result<> ReadBoolSetting(const boost::json::object& in, std::string_view key, bool& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Failf("field {:?}: expected a boolean", key);
  out = v->get_bool();
  return {};
}

Result<> ReadIntSetting(const boost::json::object& in, std::string_view key, int64_t& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // Unsigned numbers are a separate JSON kind; those above INT64_MAX do not fit and fall through
  // to the error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  // Clients written in JavaScript may send 5.0; the bound keeps the cast defined.
  if (v->is_double()) {
    double d = v->get_double();
    // 5.0 passes and gives 5, while 5.5 fails the trunc test. The limit 9.2e18 lies just below
    // 2^63, about 9.223e18, so 1e19 is refused before the cast.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Failf("field {:?}: expected an integer", key);
}

Result<> ReadTextListSetting(const boost::json::object& in, std::string_view key,
                             std::vector<std::string>& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return Failf("field {:?}: expected a list of texts", key);
  // Filled aside so that a list such as ["a", 3] fails without leaving "a" in out.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& element : v->get_array()) {
    if (!element.is_string()) return Failf("field {:?}: expected a list of texts", key);
    list.emplace_back(element.get_string());
  }
  out = std::move(list);
  return {};
}

Result<> ReadDateTimeSetting(const boost::json::object& in, std::string_view key,
                             types::DateTime& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out = types::DateTime();
    return {};
  }
  auto dt = types::DateTime::FromJSON(*v);
  if (!dt) return Failf("field {:?}: expected a date-time text", key);
  out = *dt;
  return {};
}

boost::json::value TextListSettingJSON(const std::vector<std::string>& list) {
  // ReadTextListSetting turns this null back into an empty list, so a written setting reads back
  // the same.
  if (list.empty()) return nullptr;
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace kd::core
