// Tests that run inside a network namespace of their own: the test starts itself again as a child
// process in a new network and mount namespace, where only the loopback interface exists (up, with
// multicast, and the multicast range routed to it). Nothing sent there can leave the machine, so
// every test that opens an mDNS socket (joining a group already sends a report) runs there.
//
//   TEST(Suite, Name) {
//     if (!test::RunInNetns()) return;  // the parent: the child ran the body (or it was skipped)
//     ...                               // the body, inside the namespace
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace kd::test {

inline constexpr char kNetnsChildEnv[] = "KD_TEST_IN_NETNS";

// The full path of a program on PATH or in the system directories; empty when missing.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate = path.substr(start, colon - start) + "/" + name;
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Runs a shell command; whether it succeeded.
inline bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// In the parent: runs the current test in a child inside a new namespace, reports its failures or
// its skip, and returns false. In the child: prepares the namespace and returns true.
inline bool RunInNetns() {
  if (std::getenv(kNetnsChildEnv) != nullptr) {
    bool ready = Sh("ip link set lo up") && Sh("ip link set lo multicast on") &&
                 Sh("ip route add 224.0.0.0/4 dev lo");
    if (!ready) {
      [] { GTEST_SKIP() << "NETNS-UNAVAILABLE: the namespace's loopback cannot be set up"; }();
    }
    return ready;
  }
  std::string unshare = FindProgram("unshare");
  if (unshare.empty() || FindProgram("ip").empty()) {
    [] { GTEST_SKIP() << "unshare or ip is missing: no network namespace for this test"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {unshare};
  if (geteuid() != 0) args.push_back("-r");  // a user namespace grants the rights
  args.insert(args.end(),
              {"-n", "-m", "--", self, "--gtest_color=no",
               std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kNetnsChildEnv) + "=1");

  Child child(args, env, std::filesystem::current_path().string());
  auto status = child.Wait(std::chrono::seconds(120));
  std::string out = child.Stdout();
  std::string err = child.Stderr();
  if (status && *status != 0 && err.starts_with("unshare:")) {
    [&] { GTEST_SKIP() << "no network namespace can be made here: " << err; }();
    return false;
  }
  if (out.find("NETNS-UNAVAILABLE") != std::string::npos) {
    [&] { GTEST_SKIP() << "the network namespace cannot be set up:\n" << out; }();
    return false;
  }
  EXPECT_EQ(status, std::optional<int>(0)) << "the test in the namespace failed:\n"
                                           << out << "\n--- stderr\n"
                                           << err;
  return false;
}

}  // namespace kd::test
