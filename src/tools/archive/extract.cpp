// Extract: writing the entries of an archive under a folder without letting the archive choose
// where (no path out of the folder, no links) or how much (limits on entries and bytes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "tools/archive/path.h"
#include "tools/archive/zip.h"

namespace kd::archive {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunkSize = 64 * 1024;
constexpr mode_t kDefaultFileMode = 0644;

struct DiscardArchive {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseEntry {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

enum class EntryKind { kFolder, kFile, kSpecial };

struct Entry {
  std::string name;
  EntryKind kind;
  mode_t mode;  // permission bits of a file
};

class Extractor {
 public:
  Extractor(zip_t* archive, const std::string& zip_file, const std::string& dest_dir,
            const ExtractLimits& limits)
      : archive_(archive),
        zip_file_(zip_file),
        dest_dir_(dest_dir),
        root_(CleanPath(dest_dir)),
        max_total_bytes_(static_cast<uint64_t>(std::max<int64_t>(limits.max_total_bytes, 0))),
        max_entries_(limits.max_entries) {}

  // Refuses an archive whose headers already say it is over the limits.
  Result<> CheckDeclaredLimits() const {
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count > max_entries_) {
      return Failf("the archive is too large to extract: {} has {} entries, at most {} allowed",
                   zip_file_, count, max_entries_);
    }
    uint64_t total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
      zip_stat_t stat;
      if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        return Failf("read {}: {}", zip_file_, zip_strerror(archive_));
      }
      if ((stat.valid & ZIP_STAT_SIZE) == 0) continue;
      // Compared without adding, so that sizes near 2^64 cannot wrap the sum around.
      if (stat.size > max_total_bytes_ - total) {
        return Failf(
            "the archive is too large to extract: {} declares more than {} uncompressed bytes",
            zip_file_, max_total_bytes_);
      }
      total += stat.size;
    }
    return {};
  }

  Result<> ExtractAll() {
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      auto entry = ReadEntry(static_cast<zip_uint64_t>(index));
      if (!entry) return Fail(entry.error());
      if (auto extracted = ExtractEntry(static_cast<zip_uint64_t>(index), *entry); !extracted) {
        return extracted;
      }
    }
    return {};
  }

 private:
  Result<Entry> ReadEntry(zip_uint64_t index) const {
    // Raw bytes: the names come back exactly as Create stored them, whatever their encoding.
    const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return Failf("read {}: {}", zip_file_, zip_strerror(archive_));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) {
      return Failf("read {} from {}: {}", name, zip_file_, zip_strerror(archive_));
    }
    mode_t unix_mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    mode_t type = unix_mode & S_IFMT;

    Entry entry{name, EntryKind::kFile, unix_mode & 0777};
    if (entry.mode == 0) entry.mode = kDefaultFileMode;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      entry.kind = EntryKind::kSpecial;
    } else if (type == S_IFDIR || entry.name.ends_with('/')) {
      entry.kind = EntryKind::kFolder;
    }
    return entry;
  }

  Result<> ExtractEntry(zip_uint64_t index, const Entry& entry) {
    std::string target = CleanPath(dest_dir_ + "/" + entry.name);
    if (!IsInside(target, root_)) return Failf("invalid file path: {}", target);
    std::error_code ec;
    switch (entry.kind) {
      case EntryKind::kSpecial:
        // A link could point anywhere, and devices or pipes are not data: neither is restored.
        return {};
      case EntryKind::kFolder:
        fs::create_directories(target, ec);
        if (ec) return Failf("create directory {}: {}", target, ec.message());
        return {};
      case EntryKind::kFile: {
        std::string parent = fs::path(target).parent_path().string();
        fs::create_directories(parent, ec);
        if (ec) return Failf("create directory {}: {}", parent, ec.message());
        return WriteFile(index, entry, target);
      }
    }
    return {};
  }

  Result<> WriteFile(zip_uint64_t index, const Entry& entry, const std::string& target) {
    std::unique_ptr<zip_file_t, CloseEntry> file(zip_fopen_index(archive_, index, 0));
    if (!file) return Failf("read {} from {}: {}", entry.name, zip_file_, zip_strerror(archive_));
    // No link is followed: one left in the folder must not redirect the write elsewhere.
    int fd =
        open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, entry.mode);
    if (fd < 0) return Failf("create {}: {}", target, std::strerror(errno));
    auto copied = Copy(file.get(), entry, fd, target);
    // Set exactly, without the umask, as the file was when archived.
    if (copied && fchmod(fd, entry.mode) != 0) {
      copied = Failf("chmod {}: {}", target, std::strerror(errno));
    }
    if (close(fd) != 0 && copied) copied = Failf("close {}: {}", target, std::strerror(errno));
    return copied;
  }

  Result<> Copy(zip_file_t* file, const Entry& entry, int fd, const std::string& target) {
    buffer_.resize(kChunkSize);
    for (;;) {
      zip_int64_t n = zip_fread(file, buffer_.data(), buffer_.size());
      if (n < 0) {
        return Failf("read {} from {}: {}", entry.name, zip_file_, zip_file_strerror(file));
      }
      if (n == 0) return {};
      auto size = static_cast<uint64_t>(n);
      // The headers may lie about the sizes: what counts is what comes out.
      if (size > max_total_bytes_ - written_) {
        return Failf(
            "the archive is too large to extract: {} holds more than {} uncompressed bytes "
            "(at {})",
            zip_file_, max_total_bytes_, entry.name);
      }
      written_ += size;
      const char* data = buffer_.data();
      while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return Failf("write {}: {}", target, std::strerror(errno));
        data += done;
        size -= static_cast<uint64_t>(done);
      }
    }
  }

  zip_t* archive_;
  const std::string& zip_file_;
  const std::string& dest_dir_;
  std::string root_;
  uint64_t max_total_bytes_;
  int64_t max_entries_;
  uint64_t written_ = 0;
  std::vector<char> buffer_;
};

}  // namespace

Result<> Extract(const std::string& zip_file, const std::string& dest_dir,
                 const ExtractLimits& limits) {
  // Opened through a file source rather than zip_open, whose error drops the system's reason.
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_t, DiscardArchive> archive;
  if (zip_source_t* source = zip_source_file_create(zip_file.c_str(), 0, -1, &error)) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Failf("open {}: {}", zip_file, message);
  }
  zip_error_fini(&error);
  Extractor extractor(archive.get(), zip_file, dest_dir, limits);
  if (auto checked = extractor.CheckDeclaredLimits(); !checked) return checked;
  return extractor.ExtractAll();
}

}  // namespace kd::archive
