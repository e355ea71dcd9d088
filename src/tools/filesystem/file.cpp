/*
 * Gives files on disk, bytes in memory and multipart uploads one shape: a File with a generated
 * name and a reader that can be opened repeatedly. The NewFileFrom functions collect the original
 * name and size and pass them to MakeFile, which asks NormalizeName for the name; that may open
 * the reader once to detect a missing extension. Each Open returns a new stream with its own
 * position, backed by a descriptor, by shared bytes, or by a forward-only source that is reopened
 * to go back. Content on disk is opened by path at that moment, so the path must still be there.
 */
#include "tools/filesystem/file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "tools/filesystem/sniff.h"
#include "tools/inflector/inflector.h"
#include "tools/security/random.h"

namespace kd::filesystem {

namespace {

constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// Ten characters out of 36 give about 3.7e15 different parts.
constexpr size_t kRandomPartLength = 10;
constexpr size_t kMinBaseLength = 3;
constexpr size_t kMaxBaseLength = 100;
// Counted without the dot put in front after a cut, so a shortened extension has 21 characters.
constexpr size_t kMaxExtensionLength = 20;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The position a seek asks for, or an error for a negative one.
Result<int64_t> SeekTarget(int64_t position, int64_t size, int64_t offset, int whence) {
  int64_t target = offset;
  if (whence == SEEK_CUR) target = position + offset;
  if (whence == SEEK_END) target = size + offset;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    return Fail("seek: invalid whence");
  }
  if (target < 0) return Fail("seek: negative position");
  return target;
}

// Owns the descriptor; -1 marks the stream as closed.
class FdStream final : public ReadSeekCloser {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override { (void)Close(); }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (fd_ < 0) return Failf("read {}: file already closed", path_);
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again instead of being reported as a failure.
      if (errno != EINTR) return Failf("read {}: {}", path_, ErrnoText(errno));
    }
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Failf("seek {}: file already closed", path_);
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return Failf("seek {}: {}", path_, ErrnoText(errno));
    return static_cast<int64_t>(at);
  }
  Result<> Close() override {
    if (fd_ < 0) return {};
    // The descriptor is forgotten before the result is known, so a failed close is not repeated by
    // the destructor on a number the system may have given to another file.
    if (::close(std::exchange(fd_, -1)) != 0) return Failf("close {}: {}", path_, ErrnoText(errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Shares ownership of the bytes, so a stream stays usable after the BytesReader that opened it is
// gone.
class BytesStream final : public ReadSeekCloser {
 public:
  explicit BytesStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // A seek may have gone past the end; without this check the subtraction below would wrap
    // around to a huge count.
    if (position_ >= bytes_->size()) return size_t{0};
    const size_t n = std::min(size, bytes_->size() - position_);
    std::memcpy(buffer, bytes_->data() + position_, n);
    position_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto target = SeekTarget(static_cast<int64_t>(position_), std::ssize(*bytes_), offset, whence);
    if (!target) return target;
    position_ = static_cast<size_t>(*target);
    return target;
  }
  Result<> Close() override { return {}; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t position_ = 0;
};

// A forward-only source made seekable: going back opens it again and skips to the position.
class ReopeningStream final : public ReadSeekCloser {
 public:
  using Opener = std::function<Result<std::unique_ptr<http::Reader>>()>;
  ReopeningStream(Opener open, std::unique_ptr<http::Reader> reader, int64_t size)
      : open_(std::move(open)), reader_(std::move(reader)), size_(size) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!reader_) return Fail("read: file already closed");
    // Seek only records the wanted position; the work is done here. After reading to 500 and
    // seeking to 100, the source is opened again and 100 bytes are skipped. Going from 0 to 40000
    // skips 16384, 16384 and 7232 bytes.
    if (reader_position_ != position_) {
      if (position_ < reader_position_) {
        auto reopened = open_();
        if (!reopened) return Fail(reopened.error());
        // The old reader is replaced only once the new one is open, so a failed reopening leaves
        // the stream as it was.
        reader_ = std::move(*reopened);
        reader_position_ = 0;
      }
      char skip[16 * 1024];
      while (reader_position_ < position_) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(position_ - reader_position_, sizeof skip));
        auto n = reader_->Read(skip, want);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        reader_position_ += static_cast<int64_t>(*n);
      }
      // If the source ended during the skip, the position falls back to that end, and both
      // counters agree again before the read.
      position_ = reader_position_;
    }
    auto n = reader_->Read(buffer, size);
    if (!n) return n;
    reader_position_ += static_cast<int64_t>(*n);
    position_ = reader_position_;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto target = SeekTarget(position_, size_, offset, whence);
    if (!target) return target;
    position_ = *target;
    return target;
  }
  Result<> Close() override {
    reader_.reset();
    return {};
  }

 private:
  Opener open_;
  std::unique_ptr<http::Reader> reader_;
  // Used only to resolve SEEK_END; reads stop where the source stops.
  int64_t size_;
  // Where the caller wants to read next; reader_position_ is where the source actually stands.
  // They differ only between a seek and the next read.
  int64_t position_ = 0;
  int64_t reader_position_ = 0;
};

Result<std::unique_ptr<ReadSeekCloser>> OpenPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    std::string message = fmt::format("open {}: {}", path, ErrnoText(error));
    // Wrapped so that callers can tell a missing file from other failures with Is(ErrNotExist()).
    if (error == ENOENT) return Fail(Error::Wrapped(std::move(message), ErrNotExist()));
    return Fail(std::move(message));
  }
  return std::unique_ptr<ReadSeekCloser>(std::make_unique<FdStream>(fd, path));
}

bool IsExtensionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_.*-+=#").find(c) != std::string_view::npos;
}

// Uses a stream of its own, so no other reader's position moves. Failure to open or detect gives
// an empty extension instead of an error.
std::string DetectedExtension(const FileReader& reader) {
  auto stream = reader.Open();
  if (!stream) return {};
  auto type = DetectMimeType(**stream);
  (void)(*stream)->Close();
  return type ? type->extension : std::string();
}

std::string RandomPart() {
  return security::RandomStringWithAlphabet(kRandomPartLength, kNameAlphabet);
}

Result<File> MakeFile(std::shared_ptr<const FileReader> reader, std::string original_name,
                      int64_t size) {
  File file;
  // Must come before the moves below, since it needs both the reader and the original name.
  file.name = NormalizeName(*reader, original_name);
  file.reader = std::move(reader);
  file.original_name = std::move(original_name);
  file.size = size;
  return file;
}

}  // namespace

Result<std::unique_ptr<ReadSeekCloser>> MultipartReader::Open() const {
  // A spooled part is a file on the disk; one held in memory is read again from its start.
  if (!header_->in_memory()) return OpenPath(header_->temp_path());
  auto reader = header_->Open();
  if (!reader) return Fail(reader.error());
  // The opener holds its own reference to the header, so the stream can reopen the part even after
  // this MultipartReader is gone.
  std::shared_ptr<const http::FileHeader> header = header_;
  return std::unique_ptr<ReadSeekCloser>(std::make_unique<ReopeningStream>(
      [header] { return header->Open(); }, std::move(*reader), header_->size));
}

Result<std::unique_ptr<ReadSeekCloser>> PathReader::Open() const { return OpenPath(path_); }

Result<std::unique_ptr<ReadSeekCloser>> BytesReader::Open() const {
  return std::unique_ptr<ReadSeekCloser>(std::make_unique<BytesStream>(bytes_));
}

boost::json::object File::AsMap() const {
  boost::json::object out;
  out["name"] = name;
  out["originalName"] = original_name;
  out["size"] = size;
  return out;
}

// Builds base, underscore, random part and extension. The limits keep the result to 132 bytes: 100
// + 1 + 10 + 21.
std::string NormalizeName(const FileReader& reader, std::string_view original_name) {
  size_t extension_start = std::string_view::npos;
  // The extension starts at the second-to-last dot if there is one: "a.b.tar.gz" splits into "a.b"
  // and ".tar.gz", "photo.png" into "photo" and ".png".
  if (const size_t last = original_name.rfind('.'); last != std::string_view::npos) {
    extension_start = last;
    // For a name like ".env" the dot is at 0, and last - 1 would wrap around and search the whole
    // name again.
    if (last > 0) {
      if (const size_t before = original_name.rfind('.', last - 1);
          before != std::string_view::npos) {
        extension_start = before;
      }
    }
  }
  const std::string_view original_extension = extension_start == std::string_view::npos
                                                  ? std::string_view()
                                                  : original_name.substr(extension_start);
  std::string extension;
  std::copy_if(original_extension.begin(), original_extension.end(), std::back_inserter(extension),
               IsExtensionChar);
  // A dot survives the filter, so detection from the content runs only for names without one.
  if (extension.empty()) extension = DetectedExtension(reader);
  if (extension.size() > kMaxExtensionLength) {
    // Keeps the tail, where the final suffix is.
    extension = "." + extension.substr(extension.size() - kMaxExtensionLength);
  }

  std::string base = inflector::Snakecase(original_name.substr(0, extension_start));
  if (base.size() < kMinBaseLength) {
    base += RandomPart();
  } else if (base.size() > kMaxBaseLength) {
    base.resize(kMaxBaseLength);
  }
  // The random part is added to long bases too, so files with the same original name get different
  // names.
  return base + "_" + RandomPart() + extension;
}

Result<File> NewFileFromPath(std::string path) {
  // stat follows symbolic links, so a link to a regular file is accepted, while directories and
  // devices are refused below.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  const size_t slash = path.rfind('/');
  std::string original = slash == std::string::npos ? path : path.substr(slash + 1);
  return MakeFile(std::make_shared<PathReader>(path), std::move(original), st.st_size);
}

Result<File> NewFileFromBytes(std::string bytes, std::string_view name) {
  if (bytes.empty()) return Fail("cannot create an empty file");
  // Taken before the bytes are moved into the reader.
  const auto size = static_cast<int64_t>(bytes.size());
  return MakeFile(std::make_shared<BytesReader>(std::move(bytes)), std::string(name), size);
}

Result<File> NewFileFromMultipart(std::shared_ptr<const http::FileHeader> header) {
  // Name and size are copied out first, because the header pointer is moved in the call below and
  // the order in which arguments are evaluated is not fixed.
  std::string original = header->filename;
  const int64_t size = header->size;
  return MakeFile(std::make_shared<MultipartReader>(std::move(header)), std::move(original), size);
}

}  // namespace kd::filesystem
