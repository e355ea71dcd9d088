// End to end against a real ACME server: pebble on 127.0.0.1 with a TLS certificate made here,
// its names resolved by pebble-challtestsrv to 127.0.0.1, and its http-01 validation sent to an
// http::Server that serves Manager::HTTPHandler.
#include "support/pebble.h"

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

int PortOf(const std::string& host_port) {
  return std::stoi(host_port.substr(host_port.rfind(':') + 1));
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

using PebbleTest = test::PebbleFixture;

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
