/*
 * Asks a yes/no question in a loop until the normalized answer is recognised or empty. The
 * two-argument form uses the standard streams; the other takes its streams from the caller.
 */
#include "tools/osutils/prompt.h"

#include <iostream>
#include <string>

namespace kd::osutils {
namespace {

std::string NormalizeAnswer(const std::string& line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = line.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = line.find_last_not_of(kSpace);
  std::string answer = line.substr(begin, end - begin + 1);
  for (char& c : answer) {
    // Only ASCII letters are lowered, independent of the locale, so " YES " becomes "yes".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer;
}

}  // namespace

bool YesNoPrompt(std::string_view message, bool fallback) {
  return YesNoPrompt(message, fallback, std::cin, std::cerr);
}

bool YesNoPrompt(std::string_view message, bool fallback, std::istream& in, std::ostream& out) {
  const char* options = fallback ? "Y/n" : "y/N";
  while (true) {
    out << message << " (" << options << ") " << std::flush;
    // At the end of the input the line stays empty, which gives the fallback.
    std::string line;
    // On a stream that has already failed getline leaves its string untouched, so a fresh line per
    // pass keeps an old answer from repeating forever.
    std::getline(in, line);
    std::string answer = NormalizeAnswer(line);
    if (answer.empty()) return fallback;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

}  // namespace kd::osutils
