// Reading and writing a field type's own settings in its JSON object. Reading is lenient: an
// absent key keeps the current value, null keeps a scalar and clears a list or a date-time, and a
// value of the wrong JSON kind is an error naming the key.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/types/datetime.h"

namespace kd::core {

Result<> ReadBoolSetting(const boost::json::object& in, std::string_view key, bool& out);
// A whole number (written as 5 or 5.0).
Result<> ReadIntSetting(const boost::json::object& in, std::string_view key, int64_t& out);
// An array of texts.
Result<> ReadTextListSetting(const boost::json::object& in, std::string_view key,
                             std::vector<std::string>& out);
// A date-time in its text form; unreadable text gives the zero value.
Result<> ReadDateTimeSetting(const boost::json::object& in, std::string_view key,
                             types::DateTime& out);

// A text list setting as written: null when empty (the zero value of a list).
boost::json::value TextListSettingJSON(const std::vector<std::string>& list);

}  // namespace kd::core
