// A real S3-compatible server for the tests: npm s3rver run by tests/support/s3/s3_peer.mjs on
// 127.0.0.1 with the bucket "kd-test". Signed requests must name the access key "S3RVER" (secret
// "S3RVER", any region); s3rver does not recompute Signature Version 4 signatures.
//
//   KD_SKIP_WITHOUT_S3_PEER();
//   kd::test::S3Peer peer;
//   ASSERT_TRUE(peer.started()) << peer.Stderr();
//   peer.Endpoint();  // "http://127.0.0.1:<port>"
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kd::test {

class S3Peer {
 public:
  static constexpr char kBucket[] = "kd-test";
  static constexpr char kAccessKey[] = "S3RVER";
  static constexpr char kSecret[] = "S3RVER";

  static std::string Dir() {
    return (std::filesystem::path(__FILE__).parent_path() / "s3").string();
  }

  // Why the peer cannot run on this machine, or "" when it can.
  static std::string Unavailable() {
    if (Node().empty()) return "node is not installed; skipping the test against a real S3 server";
    if (!std::filesystem::exists(Dir() + "/node_modules/s3rver/package.json")) {
      return "the npm package s3rver is missing in " + Dir() +
             " (scripts/install-deps.sh runs npm ci there); skipping the S3 test";
    }
    return "";
  }

  S3Peer() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{Node(), Dir() + "/s3_peer.mjs", "--dir", dir_.Join("store")},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.path());
    WaitFor([&] {
      const std::string out = child_->Stdout();
      const size_t end = out.find('\n');
      if (end == std::string::npos) return false;
      port_ = std::atoi(out.substr(0, end).c_str());
      return true;
    });
  }

  bool started() const { return port_ > 0; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return child_->Stderr(); }

 private:
  static std::string Node() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
      if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
  }

  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace kd::test

#define KD_SKIP_WITHOUT_S3_PEER()                                                  \
  do {                                                                             \
    if (const std::string why = ::kd::test::S3Peer::Unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                         \
    }                                                                              \
  } while (0)
