// JSON text in the system's own form. Boost.JSON writes doubles in exponent form ("1.5E0"); the
// text stored in columns and sent to clients writes them as people do ("1.5", "1e+21").
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::types {

// Shortest text that reads back to the same double: plain decimal for magnitudes from 1e-6 up to
// below 1e21, exponent form ("1e+21", "1e-7") outside; "NaN", "+Inf" and "-Inf" for the rest.
std::string FormatFloat(double value);

// Compact JSON text of a value. Object members keep their order; non-finite numbers (which JSON
// cannot hold) are written as null.
std::string WriteJSON(const boost::json::value& value);
// The same for an array or object held as such, without first copying it into a value.
std::string WriteJSON(const boost::json::array& array);
std::string WriteJSON(const boost::json::object& object);
// The same over several lines: every array item and object member on its own line, nested one
// more indent deeper; empty arrays and objects stay "[]" and "{}".
std::string WriteIndentedJSON(const boost::json::value& value, std::string_view indent = "  ");

// Appends the compact text of a value, or of a text as a JSON string, to out.
void AppendJSON(std::string& out, const boost::json::value& value);
void AppendJSONString(std::string& out, std::string_view text);

// Decodes JSON text; invalid text is an error, never an exception.
Result<boost::json::value> ParseJSON(std::string_view text);

}  // namespace kd::types
