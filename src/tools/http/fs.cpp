// DirFS confines every lookup to its root with openat2(RESOLVE_BENEATH): the kernel refuses, while
// it walks the path, any step that leaves the root, so a link swapped in between a check and the
// open cannot lead out, and nothing outside the root is ever opened (a FIFO or a device outside
// could block or have side effects on open). RESOLVE_BENEATH also refuses absolute links and links
// that climb out and back in; for those (EXDEV) the full path is resolved with realpath, and when
// it lands inside the root the resolved path is opened, again beneath the root. Where openat2 is
// missing (kernels before 5.6, sandboxes that filter it out) the resolved path is opened with
// O_NOFOLLOW: the last element cannot be swapped for a link, but a directory on the way could be,
// a race that only such systems keep.
#include "tools/http/fs.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kd::http {

namespace {

using Clock = std::chrono::system_clock;

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared once open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// A missing file, and a path refused because it leads out of the root, both read as not existing,
// so a client learns nothing about what lies outside.
Error OpenError(std::string_view name, int error) {
  std::string message = fmt::format("open {}: {}", name, ErrnoText(error));
  if (error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP) {
    return Error::Wrapped(std::move(message), ErrNotExist());
  }
  return Error(std::move(message));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class FdFile final : public File {
 public:
  FdFile(int fd, std::string path, std::string name)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Failf("read {}: {}", path_, ErrnoText(errno));
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    const off_t at = ::lseek(fd_.get(), offset, whence);
    if (at < 0) return Failf("seek {}: {}", path_, ErrnoText(errno));
    return static_cast<int64_t>(at);
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Failf("stat {}: {}", path_, ErrnoText(errno));
    FileInfo info;
    info.name = name_;
    info.size = st.st_size;
    info.mod_time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.is_dir = S_ISDIR(st.st_mode);
    return info;
  }

 private:
  UniqueFd fd_;
  std::string path_;  // as given to Open, for messages
  std::string name_;
};

std::atomic<bool> openat2_missing{false};

// openat2 beneath dir: the new descriptor, or -errno. -ENOSYS once the kernel lacks the call.
int OpenBeneath(int dir, const std::string& path) {
  if (openat2_missing.load(std::memory_order_relaxed)) return -ENOSYS;
  struct open_how how = {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Not EAGAIN: with O_NONBLOCK it means a lease is held, and retrying would spin.
    if (errno == EINTR) continue;
    if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    return -errno;
  }
}

// The path resolved in full, relative to the resolved root; -EXDEV when it lies outside.
int ResolveInside(const std::string& root, std::string_view name, std::string& relative) {
  std::error_code error;
  const std::filesystem::path real_root = std::filesystem::canonical(root, error);
  if (error) return -error.value();
  const std::filesystem::path real =
      std::filesystem::canonical(std::filesystem::path(root) / name, error);
  if (error) return -error.value();
  const std::string& base = real_root.native();
  const std::string& target = real.native();
  if (target == base) {
    relative.assign(1, '.');  // (GCC 12 misreads assigning a literal here as an overflow)
    return 0;
  }
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  if (!target.starts_with(prefix)) return -EXDEV;
  relative = target.substr(prefix.size());
  return 0;
}

class DirFileSystem final : public FileSystem {
 public:
  explicit DirFileSystem(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidPath(name)) {
      return Fail(Error::Wrapped(fmt::format("open {}: invalid path", name), ErrNotExist()));
    }
    const UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return Fail(OpenError(name, errno));
    const std::string path(name);
    int fd = OpenBeneath(root.get(), path);
    if (fd == -EXDEV || fd == -ENOSYS) {
      std::string relative;
      const int resolved = ResolveInside(root_, name, relative);
      fd = resolved;
      if (resolved == 0) {
        fd = OpenBeneath(root.get(), relative);
        if (fd == -ENOSYS) {
          fd = ::openat(root.get(), relative.c_str(), kOpenFlags | O_NOFOLLOW);
          if (fd < 0) fd = -errno;
        }
      }
    }
    if (fd < 0) return Fail(OpenError(name, -fd));
    UniqueFd file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return Failf("open {}: {}", name, ErrnoText(errno));
    }
    const size_t slash = name.rfind('/');
    std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    return std::make_unique<FdFile>(file.release(), path, std::move(last));
  }

 private:
  std::string root_;
};

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::unique_ptr<FileSystem> DirFS(std::string root) {
  return std::make_unique<DirFileSystem>(std::move(root));
}

}  // namespace kd::http
