// Lexical path helpers for the names inside archives: no file system access, "/" separators.
#pragma once

#include <string>
#include <string_view>

namespace kd::archive {

// The shortest path naming the same place by lexical processing alone: repeated "/" become one,
// "." elements go, ".." removes the element before it (and nothing at the root), no trailing
// "/". "" becomes ".".
std::string CleanPath(std::string_view path);

// Whether the clean path names something strictly inside the clean directory (never the
// directory itself).
bool IsInside(std::string_view path, std::string_view dir);

}  // namespace kd::archive
