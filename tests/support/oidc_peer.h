// A real OpenID Connect provider for the tests: npm oidc-provider run by
// tests/support/oidc/oidc_peer.mjs on 127.0.0.1, with one confidential client.
//
//   KD_SKIP_WITHOUT_OIDC_PEER();
//   kd::test::OidcPeer peer(redirect_url);        // the client's only redirect address
//   ASSERT_TRUE(peer.started()) << peer.Stderr();
//   peer.SetAccount("u1", {{"email", "a@example.com"}, {"email_verified", true}});
//   std::string location = peer.SignIn(auth_url, "u1");  // code and state for the client
//
// SignIn walks the authorization request as a browser would (login as the account, consent)
// and returns the redirect to the client. Not thread-safe; the node process is killed on
// destruction.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/test_support.h"
#include "tools/auth/provider.h"

namespace kd::test {

class OidcPeer {
 public:
  static constexpr char kClientId[] = "keldra-test";
  static constexpr char kClientSecret[] = "keldra-test-secret-0123456789abcdef";

  static std::string Dir() {
    return (std::filesystem::path(__FILE__).parent_path() / "oidc").string();
  }

  // Why the peer cannot run on this machine, or "" when it can.
  static std::string Unavailable() {
    if (Node().empty()) return "node is not installed; skipping the test against a real OIDC provider";
    if (!std::filesystem::exists(Dir() + "/node_modules/oidc-provider/package.json")) {
      return "the npm package oidc-provider is missing in " + Dir() +
             " (scripts/install-deps.sh runs npm ci there); skipping the OIDC test";
    }
    return "";
  }

  explicit OidcPeer(const std::string& redirect_url) {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{Node(), Dir() + "/oidc_peer.mjs", "--client-id", kClientId,
                                 "--client-secret", kClientSecret, "--redirect-uri", redirect_url},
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
  std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return child_->Stderr(); }

  // The claims the account's tokens and user info carry (besides "sub" = id).
  void SetAccount(const std::string& id, const boost::json::object& claims) {
    const std::string body = boost::json::serialize(boost::json::object{{"id", id}, {"claims", claims}});
    auto r = Fetch(Address(), "POST", "/__test/accounts", "Content-Type: application/json\r\n", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The provider's redirect to the client after the account signed in and consented.
  std::string SignIn(const std::string& auth_url, const std::string& account) {
    auto r = Fetch(Address(), "GET",
                   "/__test/sign-in?url=" + auth::QueryEscape(auth_url) + "&account=" + auth::QueryEscape(account));
    if (r.status != 200) {
      ADD_FAILURE() << "sign-in at the provider failed: " << r.status << " " << r.body;
      return "";
    }
    return std::string(boost::json::parse(r.body).at("location").as_string());
  }

  // A token endpoint of the peer that takes any code "<kind>:<account>" and answers with an
  // id_token it makes for the account: "good", "forged" (signed with a key the provider never
  // published, under the provider's kid) or "expired" (an hour ago).
  std::string MadeTokenURL() const { return Issuer() + "/__test/token"; }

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

#define KD_SKIP_WITHOUT_OIDC_PEER()                                          \
  do {                                                                       \
    if (const std::string why = ::kd::test::OidcPeer::Unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                   \
    }                                                                        \
  } while (0)
