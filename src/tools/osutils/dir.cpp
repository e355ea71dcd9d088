/*
 * Moves the entries of one directory into another as a unit, undoing its work on failure. It lists
 * the source, makes sure the destination exists, then renames entry by entry while recording each
 * success. The first failed rename replays that record backwards and ends the call with the
 * collected errors.
 */
#include "tools/osutils/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kd::osutils {
namespace {

namespace fs = std::filesystem;

Error RenameError(const std::string& from, const std::string& to, int error) {
  return Error(fmt::format("rename {} {}: {}", from, to, std::strerror(error)));
}

}  // namespace

Result<> MoveDirContent(const std::string& src, const std::string& dest,
                        const std::vector<std::string>& exclude) {
  // Names are gathered before anything moves, because changing a directory while iterating over it
  // leaves unspecified which entries are seen.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Failf("read directory {}: {}", src, ec.message());
  // A stable order makes a partial move, and its rollback, predictable.
  std::sort(names.begin(), names.end());

  bool dest_created = false;
  struct stat info;
  // stat follows symbolic links, so a destination that links to a directory counts as existing.
  if (stat(dest.c_str(), &info) != 0) {
    if (errno != ENOENT) return Failf("stat {}: {}", dest, std::strerror(errno));
    fs::create_directories(dest, ec);
    if (ec) return Failf("create directory {}: {}", dest, ec.message());
    dest_created = true;
  }

  std::vector<std::pair<std::string, std::string>> moved;
  for (const std::string& name : names) {
    if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
    std::string from = (fs::path(src) / name).string();
    std::string to = (fs::path(dest) / name).string();
    if (std::rename(from.c_str(), to.c_str()) == 0) {
      moved.emplace_back(std::move(from), std::move(to));
      continue;
    }
    std::vector<Error> errors{RenameError(from, to, errno)};
    // With a and b moved and c failing, b goes back first, then a. A failed return is recorded and
    // the remaining entries are still tried.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (std::rename(it->second.c_str(), it->first.c_str()) != 0) {
        errors.push_back(RenameError(it->second, it->first, errno));
      }
    }
    // Removed only when everything came back: otherwise it still holds moved entries.
    if (errors.size() == 1 && dest_created && rmdir(dest.c_str()) != 0) {
      errors.push_back(Error(fmt::format("remove {}: {}", dest, std::strerror(errno))));
    }
    return Fail(Error::Join(std::move(errors)));
  }
  return {};
}

}  // namespace kd::osutils
