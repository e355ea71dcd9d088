#include "tools/osutils/browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <string>

namespace kd::osutils {
namespace {

#ifdef __APPLE__
constexpr const char* kOpenCommand = "open";
#else
constexpr const char* kOpenCommand = "xdg-open";
#endif

Result<> ValidateURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return Fail("the URL to open contains control characters");
  }
  // A full URI (scheme required) rather than the stricter absolute-URI form, which has no
  // fragment: dashboard links carry their route in it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("the URL to open is not a valid absolute URL");
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Fail("the URL to open must use http or https");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return Fail("the URL to open has no host");
  }
  return {};
}

// Runs in a forked child: only async-signal-safe calls from here on.
void ReportErrno(int fd, int error) {
  ssize_t ignored = write(fd, &error, sizeof error);
  (void)ignored;
}

}  // namespace

Result<> LaunchURL(std::string_view url) {
  if (auto valid = ValidateURL(url); !valid) return valid;

  // Everything the children need is prepared before forking: a forked child of a threaded
  // process must not allocate.
  std::string url_arg(url);
  char* const argv[] = {const_cast<char*>(kOpenCommand), url_arg.data(), nullptr};
  // The opener's start-up failure comes back through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return Failf("cannot start {}: {}", kOpenCommand, std::strerror(errno));
  }

  // Started from an intermediate child that exits at once, so the opener is adopted by init and
  // never left as a zombie of ours, whenever it ends.
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return Failf("cannot start {}: {}", kOpenCommand, std::strerror(error));
  }
  if (child == 0) {
    close(report[0]);
    pid_t opener = fork();
    if (opener < 0) {
      ReportErrno(report[1], errno);
      _exit(1);
    }
    if (opener > 0) _exit(0);
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
    execvp(argv[0], argv);
    ReportErrno(report[1], errno);
    _exit(127);
  }

  close(report[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    return Failf("cannot start {}: {}", kOpenCommand, std::strerror(error));
  }
  return {};
}

}  // namespace kd::osutils
