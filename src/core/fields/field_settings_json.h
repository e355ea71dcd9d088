// Readers of a field type's own settings from its JSON object. Each leaves the target unchanged
// when the key is absent (or null, except where null has a meaning of its own) and fails, naming
// the key, when the value has the wrong JSON kind.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/types/datetime.h"

namespace kd::core {

Result<> ReadSettingText(const boost::json::object& in, std::string_view key, std::string& out);
Result<> ReadSettingBool(const boost::json::object& in, std::string_view key, bool& out);
// A whole number; a fractional or out-of-range number is refused.
Result<> ReadSettingInt(const boost::json::object& in, std::string_view key, int64_t& out);
// null clears the value.
Result<> ReadSettingOptionalFloat(const boost::json::object& in, std::string_view key,
                                  std::optional<double>& out);
// null clears the list.
Result<> ReadSettingTextList(const boost::json::object& in, std::string_view key,
                             std::vector<std::string>& out);

// The JSON form of a list setting: null when empty, the zero value of lists.
boost::json::value TextListSetting(const std::vector<std::string>& list);

// A date-time setting written in its text form; null clears it.
Result<> ReadSettingDateTime(const boost::json::object& in, std::string_view key,
                             types::DateTime& out);

}  // namespace kd::core
