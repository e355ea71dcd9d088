#include "tools/acme/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"
#include "tools/http/server.h"

namespace kd::acme {
namespace {

using test::TempDir;

// Nothing listens there: a manager that reaches for its CA fails at once.
constexpr std::string_view kUnreachableCA = "https://127.0.0.1:1/dir";

ManagerOptions Options(const std::string& cache_dir, std::vector<std::string> hosts) {
  ManagerOptions options;
  options.cache_dir = cache_dir;
  options.directory_url = std::string(kUnreachableCA);
  options.host_whitelist = std::move(hosts);
  return options;
}

// Writes a self-signed certificate for the name where the manager looks for it.
Certificate PutInCache(const std::string& cache_dir, const std::string& name) {
  std::filesystem::create_directories(cache_dir);
  auto cert = TLSALPNChallengeCertificate(name, "unused");
  EXPECT_TRUE(cert);
  std::ofstream(cache_dir + "/" + name + ".pem") << cert->key_pem << cert->chain_pem;
  return *cert;
}

TEST(ManagerTest, HostPolicyAllowsOnlyListedNames) {
  TempDir dir;
  Manager manager(Options(dir.path(), {"example.com", "WWW.Example.org."}));
  struct Case {
    std::string name;
    bool allowed;
  };
  for (const Case& c :
       {Case{"example.com", true}, Case{"EXAMPLE.com", true}, Case{"example.com.", true},
        Case{"www.example.org", true}, Case{"sub.example.com", false}, Case{"example.org", false},
        Case{"", false}, Case{"../example.com", false}, Case{"exa mple.com", false}}) {
    auto allowed = manager.HostPolicy(c.name);
    EXPECT_EQ(allowed.has_value(), c.allowed) << c.name;
    if (c.allowed) continue;
    EXPECT_EQ(allowed.error().Message(),
              fmt::format("acme/autocert: host \"{}\" not configured in HostWhitelist", c.name));
    EXPECT_TRUE(allowed.error().Is(ErrHostNotConfigured()));
    auto cert = manager.GetCertificate(c.name);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().Message(), allowed.error().Message()) << "the CA was not asked";
  }
  // Nothing was written for a refused name, not even the account key.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ManagerTest, ReadsTheCacheOnceThenAnswersFromMemory) {
  TempDir dir;
  Certificate stored = PutInCache(dir.path(), "cached.example.com");
  Manager manager(Options(dir.path(), {"cached.example.com"}));
  auto first = manager.GetCertificate("cached.example.com");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->chain_pem, stored.chain_pem);
  EXPECT_EQ((*first)->key_pem, stored.key_pem);
  ASSERT_NE((*first)->key, nullptr);
  EXPECT_EQ(X509_check_private_key((*first)->Leaf(), (*first)->key.get()), 1);

  std::filesystem::remove(dir.Join("cached.example.com.pem"));
  auto second = manager.GetCertificate("cached.example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
}

TEST(ManagerTest, UnusableCacheEntriesAreReplacedFromTheCA) {
  TempDir dir;
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> write;
  };
  std::vector<Case> cases{
      {"garbage", [](const std::string& path) { std::ofstream(path) << "not pem"; }},
      {"another name's certificate",
       [&](const std::string& path) {
         Certificate other = PutInCache(dir.path(), "other.example.com");
         std::ofstream(path) << other.key_pem << other.chain_pem;
       }},
      {"a key that does not match", [&](const std::string& path) {
         Certificate one = PutInCache(dir.path(), "site.example.com");
         Certificate two = PutInCache(dir.path(), "site.example.com");
         std::ofstream(path) << two.key_pem << one.chain_pem;
       }}};
  for (const Case& c : cases) {
    c.write(dir.Join("site.example.com.pem"));
    Manager manager(Options(dir.path(), {"site.example.com"}));
    auto cert = manager.GetCertificate("site.example.com");
    ASSERT_FALSE(cert) << c.label;
    EXPECT_NE(cert.error().Message().find("acme: obtaining site.example.com"), std::string::npos)
        << c.label << ": " << cert.error().Message();
  }
}

TEST(ManagerTest, HandsOutACertificateDueForRenewalWhileRenewing) {
  TempDir dir;
  Certificate stored = PutInCache(dir.path(), "due.example.com");  // valid for a week
  ManagerOptions options = Options(dir.path(), {"due.example.com"});
  options.renew_before = std::chrono::hours(24 * 30);
  Manager manager(options);
  // The renewal fails in the background (the CA is unreachable); the valid one keeps serving.
  for (int i = 0; i < 3; ++i) {
    auto cert = manager.GetCertificate("due.example.com");
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ((*cert)->chain_pem, stored.chain_pem);
  }
}

TEST(ManagerTest, DirectoryURLAndCAFileFromOptionsEnvironmentOrDefault) {
  TempDir dir;
  ManagerOptions options;
  options.cache_dir = dir.path();
  unsetenv("KELDRA_ACME_DIRECTORY_URL");
  unsetenv("KELDRA_ACME_CA_FILE");
  EXPECT_EQ(Manager(options).directory_url(), "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(Manager(options).ca_file(), "");
  setenv("KELDRA_ACME_DIRECTORY_URL", "https://ca.test/dir", 1);
  setenv("KELDRA_ACME_CA_FILE", "/env/ca.pem", 1);
  EXPECT_EQ(Manager(options).directory_url(), "https://ca.test/dir");
  EXPECT_EQ(Manager(options).ca_file(), "/env/ca.pem");
  options.directory_url = "https://x.test/d";
  options.ca_file = "/options/ca.pem";
  EXPECT_EQ(Manager(options).directory_url(), "https://x.test/d");
  EXPECT_EQ(Manager(options).ca_file(), "/options/ca.pem");
  unsetenv("KELDRA_ACME_DIRECTORY_URL");
  unsetenv("KELDRA_ACME_CA_FILE");
}

TEST(ManagerTest, NoChallengeCertificateWithoutAPendingChallenge) {
  TempDir dir;
  Manager manager(Options(dir.path(), {"example.com"}));
  EXPECT_FALSE(manager.TLSALPNCertificate("example.com"));
}

class HandlerTest : public ::testing::Test {
 protected:
  // Serves the manager's handler over a real server; requests go through libcurl.
  void Serve(http::Handler fallback) {
    server_ = std::make_unique<http::Server>(manager_.HTTPHandler(std::move(fallback)));
    auto address = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(address);
    base_ = "http://" + *address;
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::milliseconds(0));
  }

  TempDir dir_;
  Manager manager_{Options(dir_.path(), {"example.com"})};
  Client client_{ClientOptions{}, *GenerateP256Key()};
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(HandlerTest, WithoutFallbackRedirectsToHTTPS) {
  Serve(nullptr);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  for (const Case& c :
       {Case{"GET", "/path/x?y=1&z", 302, "https://127.0.0.1/path/x?y=1&z"},
        Case{"HEAD", "/", 302, "https://127.0.0.1/"}, Case{"POST", "/form", 400, ""},
        Case{"GET", "/.well-known/acme-challenge/unknown-token", 404, ""},
        Case{"GET", "/.well-known/acme-challenge/", 404, ""}}) {
    auto response = client_.Fetch(c.method, base_ + c.target, "a=1", "text/plain");
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response->header.Get("Location"), c.location) << c.method << " " << c.target;
  }
}

TEST_F(HandlerTest, FallbackGetsEverythingButChallenges) {
  Serve([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(299);
    (void)w.Write("fallback " + r.method + " " + r.target);
  });
  for (std::string method : {"GET", "POST"}) {
    auto response = client_.Fetch(method, base_ + "/app?q=1", "body", "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 299);
    EXPECT_EQ(response->body, "fallback " + method + " /app?q=1");
  }
  auto challenge = client_.Fetch("GET", base_ + "/.well-known/acme-challenge/nope");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 404);
}

}  // namespace
}  // namespace kd::acme
