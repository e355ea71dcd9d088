// Helpers shared by the tests: temporary directories and child processes of the real executable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace kd::test {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls the condition every 10 ms until it holds or the time runs out; returns the last answer.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port that was free a moment ago (the kernel's pick for port 0); type is
// SOCK_STREAM or SOCK_DGRAM.
int FreePort(int type = SOCK_STREAM);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// The built executable under test.
std::string KeldraBinary();

// A child process with its standard output and error captured in files.
class Child {
 public:
  // Starts the program with exactly the given environment ("NAME=value") in the directory.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& cwd);
  ~Child();  // kills the process if it still runs

  void Signal(int signal) const;
  // Whether the process has installed a handler for the signal (read from /proc).
  bool CatchesSignal(int signal) const;
  // The exit status once it exited (128 + signal number when killed), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir output_;
};

// Runs the program to its end (10 s at most) and returns its exit status.
int Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& cwd, std::string* out = nullptr, std::string* err = nullptr);

}  // namespace kd::test
