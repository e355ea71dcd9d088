#include "apis/embedded_files.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace kd::apis {
namespace {

class MemoryFile final : public http::File {
 public:
  MemoryFile(http::FileInfo info, std::string_view bytes) : info_(std::move(info)), bytes_(bytes) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (info_.is_dir) return Fail("is a directory");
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

class EmbeddedFileSystem final : public http::FileSystem {
 public:
  explicit EmbeddedFileSystem(const std::vector<EmbeddedFile>& files) {
    for (const EmbeddedFile& f : files) {
      files_.emplace(std::string(f.name), &f);
      // Every prefix of a path is a folder.
      for (size_t slash = f.name.find('/'); slash != std::string_view::npos;
           slash = f.name.find('/', slash + 1)) {
        dirs_.emplace(f.name.substr(0, slash));
      }
    }
  }

  Result<std::unique_ptr<http::File>> Open(std::string_view name) const override {
    if (!http::ValidPath(name)) return Fail(ErrNotExist());
    const std::string_view base = name.substr(name.rfind('/') + 1);
    if (name == "." || dirs_.contains(name)) {
      http::FileInfo info{std::string(base), 0, {}, true};
      return std::unique_ptr<http::File>(std::make_unique<MemoryFile>(std::move(info), ""));
    }
    auto it = files_.find(name);
    if (it == files_.end()) return Fail(ErrNotExist());
    const EmbeddedFile& f = *it->second;
    http::FileInfo info{std::string(base), static_cast<int64_t>(f.bytes.size()),
                        std::chrono::system_clock::from_time_t(f.mod_time), false};
    return std::unique_ptr<http::File>(std::make_unique<MemoryFile>(std::move(info), f.bytes));
  }

 private:
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace

std::shared_ptr<const http::FileSystem> EmbeddedFS(const std::vector<EmbeddedFile>& files) {
  return std::make_shared<EmbeddedFileSystem>(files);
}

}  // namespace kd::apis
