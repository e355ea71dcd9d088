// End to end against a real ACME server: pebble on 127.0.0.1 with a TLS certificate made here,
// its names resolved by pebble-challtestsrv to 127.0.0.1, and its http-01 validation sent to an
// http::Server that serves Manager::HTTPHandler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/test_support.h"
#include "tools/acme/client.h"
#include "tools/acme/manager.h"
#include "tools/http/server.h"

namespace kd::acme {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::TempDir;

// The full path of a program on PATH, or "".
std::string FindProgram(const std::string& name) {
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

// A port that was free a moment ago (the kernel's pick for port 0).
int FreePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

int PortOf(const std::string& host_port) {
  return std::stoi(host_port.substr(host_port.rfind(':') + 1));
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class PebbleTest : public ::testing::Test {
 protected:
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
      Client probe(PebbleClientOptions(), *GenerateP256Key());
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

  ClientOptions PebbleClientOptions() const {
    ClientOptions options;
    options.directory_url = directory_url_;
    options.extra_ca_file = ca_file_;
    return options;
  }

  // pebble's root, from its management interface.
  std::string PebbleRoot() {
    Client client(PebbleClientOptions(), *GenerateP256Key());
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

// Whether the certificate chains to the root through the intermediates that came with it.
bool ChainsTo(const Certificate& cert, const std::string& root_pem) {
  auto roots = ParseCertificatesPEM(root_pem);
  if (!roots) return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, roots->front().get());
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(intermediates, cert.chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.Leaf(), intermediates);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  X509_STORE_free(store);
  return ok;
}

TEST_F(PebbleTest, ObtainsCachesAndServesCertificates) {
  const std::string name = "www.keldra-e2e.example.com";
  std::string cache = dir_.Join("data/.autocert_cache");

  // The directory and the CA file come from the environment, as in production.
  std::unique_ptr<Manager> manager;
  std::atomic<int> validations = 0;
  http::Server http([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/.well-known/acme-challenge/")) ++validations;
    manager->HTTPHandler()(w, r);
  });
  auto http_address = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(http_address) << http_address.error().Message();
  http.Start();
  StartPebble(PortOf(*http_address));
  if (HasFatalFailure()) return;
  setenv("KELDRA_ACME_DIRECTORY_URL", directory_url_.c_str(), 1);
  setenv("KELDRA_ACME_CA_FILE", ca_file_.c_str(), 1);
  ManagerOptions options;
  options.cache_dir = cache;
  options.host_whitelist = {name, "other.example.com"};
  options.email = "admin@keldra-e2e.example.com";
  manager = std::make_unique<Manager>(options);
  unsetenv("KELDRA_ACME_DIRECTORY_URL");
  unsetenv("KELDRA_ACME_CA_FILE");
  EXPECT_EQ(manager->directory_url(), directory_url_);

  // Callers that ask at once share one issuance.
  std::vector<Result<CertificatePtr>> results(4, Fail("not run"));
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] { result = manager->GetCertificate(name); });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(results[0]) << results[0].error().Message() << "\npebble:\n"
                          << pebble_process_->Stdout();
  CertificatePtr cert = *results[0];
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get(), cert.get());
  }
  EXPECT_EQ(CertificateDNSNames(cert->Leaf()), std::vector<std::string>{name});
  EXPECT_GE(cert->chain.size(), 2u);  // leaf and intermediate
  EXPECT_TRUE(ChainsTo(*cert, PebbleRoot()));
  EXPECT_GT(cert->not_after, std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
  EXPECT_GE(validations, 1) << "pebble validated over HTTP";

  // From memory: the very same object, also for the name written differently.
  auto again = manager->GetCertificate("WWW.keldra-e2e.example.com.");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), cert.get());

  // The cache: a private directory of private files, no temporary file left behind.
  EXPECT_EQ(ModeOf(cache), 0700u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(cache)) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << entry.path();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"account.key", name + ".pem"}));

  // A name outside the allow-list is refused before anything is sent.
  auto refused = manager->GetCertificate("evil.example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(acme/autocert: host "evil.example.com" not configured in HostWhitelist)");

  // Another manager on the same cache reads the certificate from disk: its CA is unreachable.
  ManagerOptions offline = options;
  offline.directory_url = "https://127.0.0.1:1/dir";
  Manager from_disk(offline);
  auto cached = from_disk.GetCertificate(name);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ((*cached)->chain_pem, cert->chain_pem);
  EXPECT_EQ((*cached)->key_pem, cert->key_pem);

  // A second name through the same account, after a restart of the first manager; with a
  // renewal window longer than pebble's validity its certificate is due at once.
  options.directory_url = directory_url_;
  options.ca_file = ca_file_;
  options.email.clear();
  options.renew_before = std::chrono::hours(24 * 365 * 10);
  manager = std::make_unique<Manager>(options);
  auto other = manager->GetCertificate("other.example.com");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(CertificateDNSNames((*other)->Leaf()), std::vector<std::string>{"other.example.com"});

  // It keeps being handed out until the background renewal replaces it, in memory and on disk.
  CertificatePtr renewed;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        auto now = manager->GetCertificate("other.example.com");
        if (!now) return false;
        if (now->get() != other->get()) renewed = *now;
        return renewed != nullptr;
      },
      std::chrono::seconds(60)));
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed->chain_pem, (*other)->chain_pem);
  EXPECT_NE(renewed->key_pem, (*other)->key_pem);
  std::ifstream stored(cache + "/other.example.com.pem");
  std::string stored_text((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_EQ(stored_text, renewed->key_pem + renewed->chain_pem);
  manager.reset();
  http.Shutdown(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace kd::acme
