// Random strings that match a regular expression (generated field values, test data).
//
// The pattern uses the Perl-like syntax: literals and escapes (\d \D \w \W \s \S, \n \t \x{..},
// escaped metacharacters, \Q...\E), character classes with ranges, negation, the Perl and POSIX
// classes, ".", groups (capturing, "(?:...)", named "(?P<n>...)"), flag groups "(?imsU)",
// alternation and the repetition operators, greedy or not. Unicode classes (\pL) are not
// supported. The parsed expression is walked with draws from the secure random source:
//   - a character class draws uniformly among all the code points it holds, however its ranges
//     split them (negated classes range over all code points but the surrogates, so they give
//     mostly characters beyond ASCII); "." is the class A-Z a-z 0-9;
//   - an alternation picks one branch uniformly;
//   - "*" repeats 0..6 times, "+" 1..6, "?" 0..1, {n,m} n..m and {n,} n..6, where an upper bound
//     below the lower one means the lower one. Unequal bounds give lower + a draw from
//     [0, upper - lower - 1] (so the upper bound itself is never produced); equal bounds give
//     exactly that count.
// Anchors, word boundaries and empty or impossible expressions fail with "unsupported pattern
// operator %d" (the RegexOp number), whichever branch a draw would have taken. Counted
// repetitions above 1000, nesting deeper than 200 groups and patterns whose walk could take more
// than about a million steps (output bytes plus nodes visited) are refused, so a hostile pattern
// cannot exhaust memory or time. All draws come from OpenSSL's CSPRNG.
#pragma once

#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::security {

// The kinds of node of a parsed pattern. The numbers are part of the error texts: keep them.
enum class RegexOp : int {
  kNoMatch = 1,
  kEmptyMatch = 2,
  kLiteral = 3,
  kCharClass = 4,
  kAnyCharNotNL = 5,
  kAnyChar = 6,
  kBeginLine = 7,
  kEndLine = 8,
  kBeginText = 9,
  kEndText = 10,
  kWordBoundary = 11,
  kNoWordBoundary = 12,
  kCapture = 13,
  kStar = 14,
  kPlus = 15,
  kQuest = 16,
  kRepeat = 17,
  kConcat = 18,
  kAlternate = 19,
};

Result<std::string> RandomStringByRegex(std::string_view pattern);

}  // namespace kd::security
