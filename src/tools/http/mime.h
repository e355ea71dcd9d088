// Content types of served files: from the name's extension, or guessed from the first bytes when
// the extension says nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace kd::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The content type for the extension of the file name (compared without case), "" when unknown.
// Text types carry "; charset=utf-8".
std::string_view TypeByExtension(std::string_view filename);

// The content type guessed from the first bytes of a file (only the first kSniffLength count):
// well-known signatures of markup, images, audio, video, fonts and archives, then UTF-8 text
// ("text/plain; charset=utf-8"), else "application/octet-stream".
std::string_view DetectContentType(std::string_view head);

}  // namespace kd::http
