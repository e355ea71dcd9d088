// A real ACME server for the tests: pebble on 127.0.0.1 with a TLS certificate made by the test,
// its names resolved to 127.0.0.1 by pebble-challtestsrv, and its http-01 validation sent to a
// port the test chooses. Skips the test when the programs are not installed.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/acme/client.h"
#include "tools/acme/crypto.h"

namespace kd::test {

// The full path of a program on PATH, or "".
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

class PebbleFixture : public ::testing::Test {
 public:
  void SetUp() override {
    pebble_ = FindProgram("pebble");
    challtestsrv_ = FindProgram("pebble-challtestsrv");
    openssl_ = FindProgram("openssl");
    if (pebble_.empty() || challtestsrv_.empty() || openssl_.empty()) {
      GTEST_SKIP() << "pebble, pebble-challtestsrv or openssl is not installed; skipping the "
                      "end-to-end test against a real ACME server";
    }
    // pebble's own HTTPS certificate, self-signed: the CA file the client is given.
    ca_file_ = dir_.Join("pebble-cert.pem");
    key_file_ = dir_.Join("pebble-key.pem");
    std::string err;
    ASSERT_EQ(
        test::Run({openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", key_file_, "-out", ca_file_, "-days", "2", "-subj",
                   "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                  {}, dir_.path(), nullptr, &err),
        0)
        << err;
  }

  // Starts the DNS server and pebble, validating http-01 on http_port; retries with other
  // ports when one was taken in between.
  void StartPebble(int http_port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int dns_port = FreePort(SOCK_DGRAM);
      int acme_port = FreePort();
      int management_port = FreePort();
      std::string config = dir_.Join("pebble.json");
      std::ofstream(config) << fmt::format(
          R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress":)"
          R"( "127.0.0.1:{}", "certificate": "{}", "privateKey": "{}", "httpPort": {},)"
          R"( "tlsPort": {}, "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
          acme_port, management_port, ca_file_, key_file_, http_port, FreePort());
      dns_ = std::make_unique<Child>(
          std::vector<std::string>{challtestsrv_, "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                                   "-dns01", fmt::format("127.0.0.1:{}", dns_port), "-http01", "",
                                   "-https01", "", "-tlsalpn01", "", "-management",
                                   fmt::format("127.0.0.1:{}", FreePort())},
          std::vector<std::string>{}, dir_.path());
      pebble_process_ = std::make_unique<Child>(
          std::vector<std::string>{pebble_, "-config", config, "-dnsserver",
                                   fmt::format("127.0.0.1:{}", dns_port)},
          std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}, dir_.path());
      directory_url_ = fmt::format("https://127.0.0.1:{}/dir", acme_port);
      roots_url_ = fmt::format("https://127.0.0.1:{}/roots/0", management_port);
      acme::Client probe(PebbleClientOptions(), *acme::GenerateP256Key());
      bool up = test::WaitFor([&] {
        auto response = probe.Fetch("GET", directory_url_);
        return response && response->status == 200;
      });
      bool dns_up = test::WaitFor([&] {
        return dns_->Stderr().find("Starting challenge servers") != std::string::npos ||
               dns_->Stdout().find("Starting challenge servers") != std::string::npos;
      });
      if (up && dns_up) return;
      pebble_process_.reset();
      dns_.reset();
    }
    FAIL() << "pebble did not start";
  }

  acme::ClientOptions PebbleClientOptions() const {
    acme::ClientOptions options;
    options.directory_url = directory_url_;
    options.extra_ca_file = ca_file_;
    return options;
  }

  // pebble's root, from its management interface.
  std::string PebbleRoot() {
    acme::Client client(PebbleClientOptions(), *acme::GenerateP256Key());
    auto response = client.Fetch("GET", roots_url_);
    EXPECT_TRUE(response && response->status == 200);
    return response ? response->body : "";
  }

  TempDir dir_;
  std::string pebble_, challtestsrv_, openssl_;
  std::string ca_file_, key_file_;
  std::string directory_url_, roots_url_;
  std::unique_ptr<Child> dns_, pebble_process_;
};

}  // namespace kd::test
