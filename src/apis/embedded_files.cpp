/*
 * Keeps embedded files in a map by name and opens them as in-memory files. Add records each file
 * and its parent folders; Open answers from those two tables, and Find gives the entry itself,
 * with its compressed form and tags. Opened files only view the bytes, so these must outlive them.
 */
#include "apis/embedded_files.h"

#include <cstdio>
#include <cstring>

namespace kd::apis {
namespace {

class MemoryFile final : public http::File {
 public:
  MemoryFile(http::FileInfo info, std::string_view bytes) : info_(std::move(info)), bytes_(bytes) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (info_.is_dir) return Fail("is a directory");
    // The inner min keeps the unsigned subtraction from wrapping after a seek past the end. With
    // 10 bytes, offset 4 and size 8, n is 10 - 4 = 6; at offset 15 it is 0, the end of the file.
    const size_t n = std::min(size, bytes_.size() - std::min(bytes_.size(), offset_));
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(offset_)
                                        : static_cast<int64_t>(bytes_.size());
    const int64_t at = base + offset;
    // Fails before offset_ changes, so the old position holds. Positions past the end are
    // accepted.
    if (at < 0) return Fail("seek: negative position");
    offset_ = static_cast<size_t>(at);
    return at;
  }
  Result<http::FileInfo> Stat() override { return info_; }

 private:
  http::FileInfo info_;
  std::string_view bytes_;
  size_t offset_ = 0;
};

// Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole name.
std::string_view BaseName(std::string_view name) { return name.substr(name.rfind('/') + 1); }

}  // namespace

void EmbeddedFileSystem::Add(std::string name, const EmbeddedFile& file) {
  // "a/b/c.js" adds the folders "a" and "a/b".
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    dirs_.emplace(name.substr(0, slash));
  }
  files_.insert_or_assign(std::move(name), file);
}

const EmbeddedFile* EmbeddedFileSystem::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<http::File>> EmbeddedFileSystem::Open(std::string_view name) const {
  if (!http::ValidPath(name)) return Fail(ErrNotExist());
  if (name == "." || dirs_.contains(name)) {
    http::FileInfo info{std::string(BaseName(name)), 0, {}, true};
    return std::unique_ptr<http::File>(std::make_unique<MemoryFile>(std::move(info), ""));
  }
  const EmbeddedFile* f = Find(name);
  if (!f) return Fail(ErrNotExist());
  return OpenBytes(name, f->bytes);
}

std::unique_ptr<http::File> OpenBytes(std::string_view name, std::string_view bytes) {
  http::FileInfo info{std::string(BaseName(name)), static_cast<int64_t>(bytes.size()), {}, false};
  return std::make_unique<MemoryFile>(std::move(info), bytes);
}

}  // namespace kd::apis
