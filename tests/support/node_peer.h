// What the test peers run on Node (tests/support/<name>/) share: finding node, telling why a
// peer cannot run, and starting its script, which prints its port on the first line of stdout.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kd::test {

// The node executable, or "" when none is installed.
inline std::string NodeExecutable() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// Why the peer in dir cannot run ("" when it can): no node, or one of its npm packages missing.
inline std::string NodePeerUnavailable(const std::string& dir,
                                       const std::vector<std::string>& packages,
                                       const std::string& what) {
  if (NodeExecutable().empty()) return "node is not installed; skipping " + what;
  for (const auto& package : packages) {
    if (!std::filesystem::exists(dir + "/node_modules/" + package + "/package.json")) {
      return "the npm package " + package + " is missing in " + dir +
             " (scripts/install-deps.sh runs npm ci there); skipping " + what;
    }
  }
  return "";
}

// A peer process: node with the script and its arguments, run in cwd; killed on destruction.
class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::string>& node_flags = {}) {
    std::vector<std::string> argv{NodeExecutable()};
    argv.insert(argv.end(), node_flags.begin(), node_flags.end());
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    // A peer that has not come up in time is started once more: a start of a few hundred
    // milliseconds has been seen to hang, rarely, before the peer listened.
    for (int attempt = 0; attempt < 2 && port_ == 0; ++attempt) {
      child_.reset();
      child_ = std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"}, cwd);
      WaitFor(
          [&] {
            const std::string out = child_->Stdout();
            const size_t end = out.find('\n');
            if (end == std::string::npos) return false;
            port_ = std::atoi(out.substr(0, end).c_str());
            return true;
          },
          kStartTimeout);
    }
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }

 private:
  // Each test process starts its own peer, and loading a peer's packages takes node seconds
  // when the whole suite shares the cores.
  static constexpr std::chrono::seconds kStartTimeout{20};

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace kd::test
