// Content type detection from the first bytes of a file (libmagic), with the type names and
// aliases the storage uses: libmagic's names are mapped to the common ones ("image/x-icon",
// "image/bmp", "audio/wav", ...), and each type knows its usual extension.
//
// Thread-safe: detections run in parallel, each on a libmagic handle of its own from a pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/http/body.h"

namespace kd::filesystem {

// How many leading bytes a detection looks at.
inline constexpr size_t kDetectLength = 3072;

struct MimeType {
  // "image/png"; text types carry their charset ("text/plain; charset=utf-8").
  std::string type;
  // ".png", or "" when the type has none.
  std::string extension;
  // Other names of the same type ("image/vnd.microsoft.icon" for "image/x-icon").
  std::vector<std::string> aliases;

  // Whether the name (without parameters, any case) is the type or one of its aliases.
  bool Is(std::string_view name) const;
};

// The type of the content's first kDetectLength bytes. Fails only when libmagic cannot start.
Result<MimeType> DetectMimeType(std::string_view head);

// Reads up to kDetectLength bytes of the reader and detects their type.
Result<MimeType> DetectMimeType(http::Reader& reader);

}  // namespace kd::filesystem
