// Yes/no questions on the console.
#pragma once

#include <istream>
#include <ostream>
#include <string_view>

namespace kd::osutils {

// Asks "<message> (Y/n) " (or "(y/N) " when the fallback is no) on standard error and reads the
// answer from standard input: "y"/"yes" or "n"/"no" in any case; an empty answer or the end of
// the input gives the fallback; anything else asks again.
bool YesNoPrompt(std::string_view message, bool fallback);
bool YesNoPrompt(std::string_view message, bool fallback, std::istream& in, std::ostream& out);

}  // namespace kd::osutils
