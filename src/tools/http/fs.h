// A read-only file system for serving files: a folder of the disk confined to its root, or the
// files embedded in the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/http/body.h"

namespace kd::http {

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
};

// An open file; reading moves the position, Seek sets it (whence: SEEK_SET, SEEK_CUR, SEEK_END).
class File : public Reader {
 public:
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens the file at the slash-separated path relative to the root. A missing file, and a path
  // that is not valid (see ValidPath), fail with an error that Is() kd::ErrNotExist().
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Whether the path is a valid name for Open: slash-separated elements, none empty, "." or "..",
// no backslash or NUL; "." alone names the root.
bool ValidPath(std::string_view name);

// The folder's files; symbolic links that lead outside the folder are refused.
std::unique_ptr<FileSystem> DirFS(std::string root);

}  // namespace kd::http
