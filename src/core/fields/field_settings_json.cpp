/*
 * Reads single settings out of a JSON object into typed targets, and writes list settings back.
 * The readers share one pattern: look up the key, return success without touching the target if it
 * is absent, check the JSON kind, and assign only once the value is accepted. A refused value thus
 * leaves its target as it was. For text, booleans and integers null counts as absent, while for
 * optional numbers, lists and date-times it resets the target.
 */
#include "core/fields/field_settings_json.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace kd::core {
namespace {

std::unexpected<Error> WrongKind(std::string_view key, std::string_view expected) {
  // The {:?} format puts the key in quotes and escapes it, so odd characters in a key stay
  // readable in the message.
  return Failf("field {:?}: expected {}", key, expected);
}

}  // namespace

Result<> ReadSettingText(const boost::json::object& in, std::string_view key, std::string& out) {
  const auto* v = in.if_contains(key);
  // Because absent and null both keep the target, a text can be cleared only by sending "".
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongKind(key, "text");
  out = std::string(v->get_string());
  return {};
}

Result<> ReadSettingBool(const boost::json::object& in, std::string_view key, bool& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongKind(key, "a boolean");
  out = v->get_bool();
  return {};
}

Result<> ReadSettingInt(const boost::json::object& in, std::string_view key, int64_t& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // Boost.JSON keeps numbers as int64, uint64 or double, so the same whole number can arrive in
  // any of three kinds, and each is handled separately.
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // The bound is checked while the value is still unsigned, since casting a larger one would turn
  // it negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  // 2^63 itself is not representable, hence the strict upper bound.
  if (v->is_double() && std::trunc(v->get_double()) == v->get_double() &&
      v->get_double() >= -9223372036854775808.0 && v->get_double() < 9223372036854775808.0) {
    // Whole doubles are accepted: 3.0 gives 3, while 3.5 fails the trunc test. NaN fails it too,
    // as it equals nothing, and infinity is stopped by the range. Without the range test the cast
    // would be undefined for large values.
    out = static_cast<int64_t>(v->get_double());
    return {};
  }
  return WrongKind(key, "an integer");
}

Result<> ReadSettingOptionalFloat(const boost::json::object& in, std::string_view key,
                                  std::optional<double>& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return {};
  // Null has to be told apart from an absent key here: it removes a limit that was set, where
  // absence keeps it.
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_number()) return WrongKind(key, "a number");
  // to_number also converts integers, so 5 and 5.0 give the same result.
  out = v->to_number<double>();
  return {};
}

Result<> ReadSettingTextList(const boost::json::object& in, std::string_view key,
                             std::vector<std::string>& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return WrongKind(key, "a list of texts");
  // The list is built aside and moved into out at the end, so a wrong element halfway leaves the
  // old list whole.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return WrongKind(key, "a list of texts");
    list.emplace_back(item.get_string());
  }
  out = std::move(list);
  return {};
}

boost::json::value TextListSetting(const std::vector<std::string>& list) {
  // ReadSettingTextList reads this null back as an empty list, so writing and reading agree.
  if (list.empty()) return nullptr;
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& item : list) out.emplace_back(item);
  return out;
}

Result<> ReadSettingDateTime(const boost::json::object& in, std::string_view key,
                             types::DateTime& out) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out = types::DateTime();
    return {};
  }
  // Whatever the reason for a failed conversion, the caller gets the message that names the key.
  auto dt = types::DateTime::FromJSON(*v);
  if (!dt) return WrongKind(key, "a date-time text");
  out = *dt;
  return {};
}

}  // namespace kd::core
