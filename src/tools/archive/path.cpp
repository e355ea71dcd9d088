/*
 * Cleans slash-separated paths as text and tests containment between cleaned paths, so the second
 * function relies on its arguments having been through the first.
 */
#include "tools/archive/path.h"

#include <vector>

namespace kd::archive {

std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path cannot be removed: they stay, counted here.
  size_t kept_parents = 0;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.size() > kept_parents) {
      // A kept ".." is never popped: for "a/../../b" the first ".." removes "a", the second stays,
      // and the result is "../b".
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
      ++kept_parents;
    }
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

bool IsInside(std::string_view path, std::string_view dir) {
  if (dir == ".") {
    return path != "." && path != ".." && !path.starts_with("../") && !path.starts_with('/');
  }
  if (dir == "/") return path.size() > 1 && path.starts_with('/');
  // The size test comes first so that the index is in range; the slash test keeps "ab/c" out of
  // "a".
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace kd::archive
