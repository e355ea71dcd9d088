// A real S3-compatible server for the tests: npm s3rver run by tests/support/s3/s3_peer.mjs on
// 127.0.0.1 with the bucket "kd-test". Every request must carry a valid AWS4-HMAC-SHA256
// Authorization header for the access key "S3RVER" and secret "S3RVER" (any region), or the
// pair given to the constructor; the peer recomputes the signature and answers a wrong one with
// 403 SignatureDoesNotMatch (Stderr() then shows the canonical request it computed). The bucket
// is also served virtual-hosted style, for the Host header "kd-test.localhost:<port>".
//
//   KD_SKIP_WITHOUT_S3_PEER();
//   kd::test::S3Peer peer;
//   ASSERT_TRUE(peer.started()) << peer.Stderr();
//   peer.Endpoint();  // "http://127.0.0.1:<port>"
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/node_peer.h"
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
    return NodePeerUnavailable(Dir(), {"s3rver"}, "the test against a real S3 server");
  }

  S3Peer() : S3Peer(kAccessKey, kSecret) {}
  // A peer that knows only this key pair.
  S3Peer(const std::string& access_key, const std::string& secret)
      : peer_(Dir() + "/s3_peer.mjs",
              {"--dir", dir_.Join("store"), "--access-key", access_key, "--secret", secret},
              dir_.path(),
              // s3rver makes its listings' continuation tokens with DES, which OpenSSL 3 keeps
              // in its legacy provider.
              {"--openssl-legacy-provider"}) {}

  bool started() const { return peer_.started(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }
  std::string Stderr() const { return peer_.Stderr(); }

 private:
  TempDir dir_;
  NodePeer peer_;
};

}  // namespace kd::test

#define KD_SKIP_WITHOUT_S3_PEER()                                                  \
  do {                                                                             \
    if (const std::string why = ::kd::test::S3Peer::Unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                         \
    }                                                                              \
  } while (0)
