/*
 * Wraps text in ANSI codes when the stream accepts colours and passes it through unchanged
 * otherwise. The decision is made anew on each call from the environment and the stream.
 */
#include "tools/osutils/terminal.h"

#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

namespace kd::osutils {

bool ColorsEnabled(std::FILE* stream) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_color != nullptr && *no_color != '\0') return false;
  return isatty(fileno(stream)) == 1;
}

std::string Colorize(std::FILE* stream, std::string_view text, int color, bool bold) {
  if (!ColorsEnabled(stream)) return std::string(text);
  // Bold with colour 31 gives the codes "1;31" before the text; the closing 0 resets all
  // attributes.
  return fmt::format("\x1b[{}{}m{}\x1b[0m", bold ? "1;" : "", color, text);
}

namespace {

void Write(std::FILE* stream, std::string_view out) {
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

}  // namespace

void PrintColored(std::FILE* stream, std::string_view text, int color, bool bold) {
  Write(stream, Colorize(stream, text, color, bold));
}

void PrintColoredOn(std::FILE* stream, std::string_view text, int foreground, int background) {
  if (!ColorsEnabled(stream)) return Write(stream, text);
  Write(stream, fmt::format("\x1b[{};{}m{}\x1b[0m", foreground, background, text));
}

}  // namespace kd::osutils
