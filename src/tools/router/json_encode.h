// The JSON text of responses: Boost.JSON's serialisation with the characters that matter to an
// HTML parser ("<", ">", "&") and the JavaScript line separators (U+2028, U+2029) escaped, so a
// response can never be read as markup or break a script that embeds it.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>

namespace kd::router {

// Appends the encoded value (without a line break) to out.
void AppendJSON(std::string& out, const boost::json::value& value);

// Escapes those characters in the JSON text at out[from...] (it stays valid: they can only occur
// inside strings).
void EscapeHTMLSensitive(std::string& out, size_t from = 0);

}  // namespace kd::router
