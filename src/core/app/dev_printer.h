// Dev mode: every SQL statement of the main database printed to the console with its run time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kd::core {

// The statement as the console shows it: quoted names written with backticks, <nil> as NULL.
std::string FormatDevStatement(std::string_view sql);

// Prints "[1.23ms] <statement>" in grey to standard output.
void PrintDevStatement(std::chrono::nanoseconds elapsed, std::string_view sql);

}  // namespace kd::core
