/*
 * Runs programs with fork and execve, captures their output in files, and polls for results
 * against a deadline. Run shows the whole path: it builds a Child, waits for it, then reads both
 * output files back before the Child goes away and takes its temporary directory with it. Wait and
 * the destructor share the stored exit status, which is set once the process has been reaped and
 * so tells whether there is still something to kill.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kd::test {

int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  // The bind used port 0, so the kernel's choice has to be read back, into the same struct.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so the pattern
  // must be a mutable string.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kdtest-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero timeout gets one check.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string KeldraBinary() { return KD_BINARY_PATH; }

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd) {
  std::string out = output_.Join("stdout");
  std::string err = output_.Join("stderr");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out_fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int err_fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // _exit leaves without running the exit handlers and stdio flushes inherited from the parent.
    // The parent sees 126 for a bad directory and 127 when execve fails.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  // A stored status means the pid was already reaped and may belong to another process by now.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int signal) const { kill(pid_, signal); }

bool Child::CatchesSignal(int signal) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // The mask is hexadecimal, with signal n at bit n-1: SIGTERM (15) is bit 14, so a mask of 4000
    // means it is caught.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1ULL;
  }
  return false;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  WaitFor(
      [this] {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          // A process ended by SIGKILL (9) gives 137.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Child::Stdout() const { return ReadFile(output_.Join("stdout")); }
std::string Child::Stderr() const { return ReadFile(output_.Join("stderr")); }

int Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& cwd, std::string* out, std::string* err) {
  Child child(args, env, cwd);
  auto status = child.Wait();
  if (out != nullptr) *out = child.Stdout();
  if (err != nullptr) *err = child.Stderr();
  // On a time-out the result is -1, and the Child's destructor kills the process on return.
  return status.value_or(-1);
}

}  // namespace kd::test
