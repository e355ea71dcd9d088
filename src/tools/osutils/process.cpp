/*
 * Reads the running process's path and arguments from /proc and can replace its image through
 * execve.
 */
#include "tools/osutils/process.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

extern char** environ;

namespace kd::osutils {

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink truncates silently, so a result that fills the buffer is rejected as possibly cut. It
  // also writes no terminator, hence the resize to the returned length.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    return Fail(std::string("cannot find executable path: ") + std::strerror(errno));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Each NUL ends one argument, so empty ones survive: "a", NUL, NUL, "b", NUL gives "a", "" and
    // "b".
    if (raw[i] == '\0') {
      args.emplace_back(raw, start, i - start);
      start = i + 1;
    }
  }
  if (start < raw.size()) args.emplace_back(raw, start);
  return args;
}

Result<> ReplaceProcess(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from args, which must stay unchanged until execve has copied the strings.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execve(executable.c_str(), argv.data(), environ);
  return Fail(std::string("exec ") + executable + ": " + std::strerror(errno));
}

}  // namespace kd::osutils
