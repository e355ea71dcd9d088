/*
 * Connects libzip to plain file descriptors through two callback sources, one that writes the
 * archive and one that reads a file. libzip drives both by commands; a callback answers -1 after a
 * cause is stored in its state, and libzip collects that cause with ZIP_SOURCE_ERROR. The state is
 * allocated by the New functions and deleted on ZIP_SOURCE_FREE. File sources given the same
 * first_error share one slot for the first system failure.
 */
#include "tools/archive/zip_sources.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kd::archive {
namespace {

// Reports a system failure to libzip the way its own file sources do.
zip_int64_t SystemFailure(zip_error_t* error, int code) {
  // errno is read here, so nothing that may change it can run between the failing call and this
  // one.
  zip_error_set(error, code, errno);
  return -1;
}

zip_int64_t Unsupported(zip_error_t* error) {
  zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
  return -1;
}

// write may take fewer bytes than asked: if 60 of 100 are accepted, the loop goes on with the
// other 40. An interrupted call is repeated, and on false errno still holds the cause.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

struct FdSink {
  int fd;
  zip_error_t error{};
};

zip_int64_t FdSinkCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t command) {
  auto* sink = static_cast<FdSink*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      // "No such file": libzip then starts a new archive instead of reading the old one.
      zip_error_set(&sink->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
      // ftruncate leaves the file offset where it was, so the seek to 0 is needed as well.
      if (ftruncate(sink->fd, 0) != 0) return SystemFailure(&sink->error, ZIP_ER_WRITE);
      if (lseek(sink->fd, 0, SEEK_SET) < 0) return SystemFailure(&sink->error, ZIP_ER_SEEK);
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!WriteAll(sink->fd, static_cast<const char*>(data), len)) {
        return SystemFailure(&sink->error, ZIP_ER_WRITE);
      }
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      // The macro checks that len covers the argument struct and otherwise sets the error itself
      // and yields null.
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink->error);
      if (seek == nullptr) return -1;
      if (lseek(sink->fd, seek->offset, seek->whence) < 0) {
        return SystemFailure(&sink->error, ZIP_ER_SEEK);
      }
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t offset = lseek(sink->fd, 0, SEEK_CUR);
      if (offset < 0) return SystemFailure(&sink->error, ZIP_ER_TELL);
      return offset;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // The caller closes the file, and deletes it after a failure.
      return 0;
    case ZIP_SOURCE_REMOVE: {
      // libzip removes an archive left without entries; an empty folder still gets a valid ZIP
      // file: the end-of-central-directory record alone.
      std::array<char, 22> empty{'P', 'K', 5, 6};
      // The array sets four bytes and leaves the other 18 zero, which is what a record with no
      // entries needs.
      if (ftruncate(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) < 0 ||
          !WriteAll(sink->fd, empty.data(), empty.size())) {
        return SystemFailure(&sink->error, ZIP_ER_WRITE);
      }
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    case ZIP_SOURCE_FREE:
      // No command follows this one. The descriptor stays open because the caller owns it.
      zip_error_fini(&sink->error);
      delete sink;
      return 0;
    default:
      // Reading the archive back (open, read, seek...) is never needed: it is always new.
      return Unsupported(&sink->error);
  }
}

struct FileSource {
  std::string path;
  uint64_t size;
  FirstFileError first_error;
  int fd = -1;
  zip_error_t error{};

  zip_int64_t Fail(int code, std::string_view step) {
    // errno is saved first because formatting the message may change it. A later failure does not
    // replace the recorded one, but libzip still gets its code.
    int system_error = errno;
    if (!first_error->has_value()) {
      *first_error = Error(fmt::format("{} {}: {}", step, path, std::strerror(system_error)));
    }
    zip_error_set(&error, code, system_error);
    return -1;
  }

  void Close() {
    // Resetting fd makes a second call do nothing, which the open, close and free commands rely
    // on.
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

zip_int64_t FileSourceCallback(void* state, void* data, zip_uint64_t len,
                               zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    case ZIP_SOURCE_OPEN:
      source->Close();
      // O_NOFOLLOW covers the time since the walk: a path replaced by a symbolic link makes open
      // fail instead of reading the link's target.
      source->fd = open(source->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (source->fd < 0) return source->Fail(ZIP_ER_OPEN, "open");
      return 0;
    case ZIP_SOURCE_READ:
      for (;;) {
        ssize_t n = read(source->fd, data, len);
        // Zero tells libzip that the file has ended; a short read is passed on as it is.
        if (n >= 0) return n;
        if (errno != EINTR) return source->Fail(ZIP_ER_READ, "read");
      }
    case ZIP_SOURCE_CLOSE:
      source->Close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
      if (stat == nullptr) return -1;
      // The size lets libzip choose between the plain and the ZIP64 headers up front.
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      source->Close();
      zip_error_fini(&source->error);
      delete source;
      return 0;
    default:
      return Unsupported(&source->error);
  }
}

}  // namespace

zip_source_t* NewFdSink(int fd, zip_error_t* error) {
  auto* sink = new FdSink{fd, {}};
  zip_error_init(&sink->error);
  zip_source_t* source = zip_source_function_create(FdSinkCallback, sink, error);
  // Without a source nobody will send ZIP_SOURCE_FREE, so the state is deleted here.
  if (source == nullptr) {
    zip_error_fini(&sink->error);
    delete sink;
  }
  return source;
}

zip_source_t* NewFileSource(std::string path, uint64_t size, FirstFileError first_error,
                            zip_error_t* error) {
  // Nothing is opened yet, so registering a large tree does not use up file descriptors.
  auto* file = new FileSource{std::move(path), size, std::move(first_error)};
  zip_error_init(&file->error);
  zip_source_t* source = zip_source_function_create(FileSourceCallback, file, error);
  if (source == nullptr) {
    zip_error_fini(&file->error);
    delete file;
  }
  return source;
}

}  // namespace kd::archive
