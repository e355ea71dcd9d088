// Double-quoted rendering of a text for messages ("%q"), escaping what a reader could not see.
#pragma once

#include <string>
#include <string_view>

namespace kd::types {

// The text in double quotes with \" and \\ escaped, control characters written as \n, \t, \r,
// \a, \b, \f, \v or \xNN, bytes that are not valid UTF-8 as \xNN and invisible or unprintable
// code points (format characters, separators other than the ASCII space, private use) as \uNNNN
// or \UNNNNNNNN. Printable UTF-8 is kept as is.
std::string QuoteGo(std::string_view text);

}  // namespace kd::types
