/*
 * Packs a folder tree into a ZIP file through libzip. Create opens the destination itself and
 * wraps its descriptor in a libzip sink, then TreeWriter walks the folder and registers a source
 * for each accepted file. No file content is read during that walk: zip_close pulls the data
 * through the sources, compresses it and writes it to the sink. Failures after the destination is
 * opened go through Abandon, which deletes it, and the archive must be closed or discarded before
 * the descriptor is closed.
 */
#include "tools/archive/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tools/archive/path.h"
#include "tools/archive/zip_sources.h"

namespace kd::archive {
namespace {

namespace fs = std::filesystem;

// Backups favour speed: level 1 already shrinks databases and text well.
constexpr zip_uint32_t kCompressionLevel = 1;

std::string LibzipMessage(zip_error_t* error) { return zip_error_strerror(error); }

// Walks a folder tree and adds its regular files to an open archive.
class TreeWriter {
 public:
  TreeWriter(zip_t* archive, const std::string& src_dir, const std::vector<std::string>& skips,
             const struct stat& dest, FirstFileError first_file_error)
      : archive_(archive),
        src_dir_(src_dir),
        dest_(dest),
        first_file_error_(std::move(first_file_error)) {
    // The trailing slash makes prefix matching stop at element borders; a skip path of "./cache//"
    // is stored as "cache/".
    for (const std::string& skip : skips) skip_prefixes_.push_back(CleanPath(skip) + "/");
  }

  // Adds every file under the folder (relative path rel, "" for src_dir itself).
  Result<> AddFolder(const std::string& rel) {
    std::string dir = rel.empty() ? src_dir_ : src_dir_ + "/" + rel;
    std::vector<std::string> names;
    std::error_code ec;
    // The names are collected before any recursion, so the directory handle is closed by the time
    // subfolders are opened. A failed increment sets ec, which ends the loop and is reported
    // below.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Failf("read directory {}: {}", dir, ec.message());
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (IsSkipped(child_rel)) continue;
      std::string path = dir + "/" + name;
      struct stat info;
      // lstat describes a link itself, so a link to a parent folder cannot send the walk round in
      // circles.
      if (lstat(path.c_str(), &info) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
      if (S_ISDIR(info.st_mode)) {
        if (auto added = AddFolder(child_rel); !added) return added;
      } else if (S_ISREG(info.st_mode) && !IsDestination(info)) {
        if (auto added = AddFile(child_rel, path, info); !added) return added;
      }
      // Symbolic links, sockets, pipes and devices have no place in a backup.
    }
    return {};
  }

 private:
  // The folder named by a skip path matches too, since "cache" is compared as "cache/"; AddFolder
  // then leaves out its whole subtree without reading it.
  bool IsSkipped(const std::string& rel) const {
    std::string prefix = CleanPath(rel) + "/";
    return std::any_of(skip_prefixes_.begin(), skip_prefixes_.end(),
                       [&](const std::string& skip) { return prefix.starts_with(skip); });
  }

  // The archive being written would otherwise be read into itself.
  bool IsDestination(const struct stat& info) const {
    // Device and inode identify the file however its path is spelled.
    return info.st_dev == dest_.st_dev && info.st_ino == dest_.st_ino;
  }

  Result<> AddFile(const std::string& name, const std::string& path, const struct stat& info) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        NewFileSource(path, static_cast<uint64_t>(info.st_size), first_file_error_, &error);
    if (source == nullptr) {
      std::string message = LibzipMessage(&error);
      zip_error_fini(&error);
      return Failf("add {}: {}", path, message);
    }
    zip_error_fini(&error);
    // On success the archive owns the source; on failure it still belongs to this method, which
    // must free it.
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return Failf("add {}: {}", path, zip_strerror(archive_));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    // The upper 16 bits hold the Unix mode: for permissions 0644 it is 0100644, or 0x81A4, giving
    // 0x81A40000. The cast before the shift keeps it unsigned, as that value does not fit a signed
    // 32-bit int.
    zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (info.st_mode & 0777)) << 16;
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, kCompressionLevel) != 0 ||
        zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_mtime(archive_, entry, info.st_mtime, 0) != 0) {
      return Failf("add {}: {}", path, zip_strerror(archive_));
    }
    return {};
  }

  zip_t* archive_;
  std::string src_dir_;
  std::vector<std::string> skip_prefixes_;
  struct stat dest_;
  FirstFileError first_file_error_;
};

// Closes (unless fd is -1) and deletes the destination after a failure, adding what went wrong
// doing so.
Error Abandon(int fd, const std::string& dest_file, Error failure) {
  // The original failure goes first, ahead of any cleanup errors. A file that is already gone
  // (ENOENT) counts as removed.
  std::vector<Error> errors{std::move(failure)};
  if (fd >= 0 && close(fd) != 0) {
    errors.push_back(Error(fmt::format("close {}: {}", dest_file, std::strerror(errno))));
  }
  if (unlink(dest_file.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(Error(fmt::format("remove {}: {}", dest_file, std::strerror(errno))));
  }
  return Error::Join(std::move(errors));
}

}  // namespace

Result<> Create(const std::string& src_dir, const std::string& dest_file,
                const std::vector<std::string>& skip_paths) {
  fs::path parent = fs::path(dest_file).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Failf("create directory {}: {}", parent.string(), ec.message());
  }
  int fd = open(dest_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("create {}: {}", dest_file, std::strerror(errno));
  struct stat dest;
  if (fstat(fd, &dest) != 0) {
    Error failure(fmt::format("stat {}: {}", dest_file, std::strerror(errno)));
    return Fail(Abandon(fd, dest_file, std::move(failure)));
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = nullptr;
  if (zip_source_t* sink = NewFdSink(fd, &error)) {
    archive = zip_open_from_source(sink, ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failed open leaves the sink with the caller; freeing it deletes its state but leaves fd
    // open for Abandon.
    if (archive == nullptr) zip_source_free(sink);
  }
  if (archive == nullptr) {
    Error failure(fmt::format("create {}: {}", dest_file, LibzipMessage(&error)));
    zip_error_fini(&error);
    return Fail(Abandon(fd, dest_file, std::move(failure)));
  }
  zip_error_fini(&error);

  auto first_file_error = std::make_shared<std::optional<Error>>();
  TreeWriter writer(archive, src_dir, skip_paths, dest, first_file_error);
  if (auto walked = writer.AddFolder(""); !walked) {
    zip_discard(archive);
    return Fail(Abandon(fd, dest_file, walked.error()));
  }
  // The files are read and compressed here.
  if (zip_close(archive) != 0) {
    // The error is copied before zip_discard, which frees the archive that holds the message. A
    // recorded file error wins because it names the file.
    Error failure = first_file_error->has_value()
                        ? **first_file_error
                        : Error(fmt::format("write {}: {}", dest_file, zip_strerror(archive)));
    zip_discard(archive);
    return Fail(Abandon(fd, dest_file, std::move(failure)));
  }
  // A failed close is reported because it can be the first sign of a lost write; the -1 below
  // stops Abandon from closing the descriptor again.
  if (close(fd) != 0) {
    Error failure(fmt::format("close {}: {}", dest_file, std::strerror(errno)));
    return Fail(Abandon(-1, dest_file, std::move(failure)));
  }
  return {};
}

}  // namespace kd::archive
