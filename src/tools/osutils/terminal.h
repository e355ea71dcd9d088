// Coloured console text (ANSI attributes), used only when the stream is a terminal and NO_COLOR is
// not set, so that logs and pipes receive plain text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kd::osutils {

enum Color : int {
  kBlack = 30,
  kRed = 31,
  kGreen = 32,
  kYellow = 33,
  kCyan = 36,
  kWhite = 37,
  kGrey = 90,
  kBrightRed = 91,
  kBgGreen = 42,
};

bool ColorsEnabled(std::FILE* stream);

// The text wrapped in the colour (and bold) codes when colours are enabled for the stream.
std::string Colorize(std::FILE* stream, std::string_view text, int color, bool bold = false);

// Writes the text to the stream in the colour, in one write.
void PrintColored(std::FILE* stream, std::string_view text, int color, bool bold = false);

// Writes the text in a foreground colour on a background colour (kBlack on kBgGreen, say).
void PrintColoredOn(std::FILE* stream, std::string_view text, int foreground, int background);

}  // namespace kd::osutils
