// The short plain-text excerpt of an HTML text, as the "excerpt" modifier of the fields picker
// returns it for a preview of rich text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::picker {

// Bytes of HTML an excerpt reads; the rest of a longer text is ignored. The HTML parser takes time
// that grows with the square of the element nesting, so a hostile text of a few hundred KiB of
// nested tags could hold a response thread for seconds; 64 KiB keeps the worst case well below a
// second while ordinary rich text has its first words far earlier.
inline constexpr size_t kMaxExcerptHtml = 64 * 1024;

// The visible text of html (script, style, media, form controls and the like left out), with white
// space collapsed to single spaces, a space at the edges of block elements, trimmed. A text longer
// than max bytes is cut to at most max bytes without splitting a UTF-8 character, trimmed again
// and, with with_ellipsis, followed by "...".
std::string Excerpt(std::string_view html, size_t max, bool with_ellipsis);

}  // namespace kd::picker
