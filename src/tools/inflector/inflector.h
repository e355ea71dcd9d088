// Text inflection for names shown to users and names used as identifiers. Input is UTF-8 text;
// the identifier forms (Columnify, Snakecase) keep only ASCII word characters, so their output is
// always safe to use as a column or key name.
#pragma once

#include <string>
#include <string_view>

namespace kd::inflector {

// The text with its first character upper-cased; the rest is kept as is. Upper-casing covers
// ASCII, Latin-1, Latin Extended, Greek, Cyrillic and Armenian letters; other characters are kept.
std::string UcFirst(std::string_view text);

// The text without the characters that may not appear in a column reference: everything but
// ASCII letters and digits and "_", ".", "*", "-", "@", "#" is removed.
std::string Columnify(std::string_view text);

// The text as a sentence: trimmed of white space, first character upper-cased and ending with
// ".", "!" or "?" (a "." is appended when it ends otherwise). Blank text gives "".
std::string Sentenize(std::string_view text);

// The text in snake case: "ContentType" -> "content_type", "X-Forwarded-For" ->
// "x_forwarded_for". Characters other than ASCII letters and digits separate words.
std::string Snakecase(std::string_view text);

}  // namespace kd::inflector
