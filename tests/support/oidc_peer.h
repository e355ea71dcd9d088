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

#include "support/node_peer.h"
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
    return NodePeerUnavailable(Dir(), {"oidc-provider", "jose"},
                               "the test against a real OIDC provider");
  }

  explicit OidcPeer(const std::string& redirect_url)
      : peer_(Dir() + "/oidc_peer.mjs",
              {"--client-id", kClientId, "--client-secret", kClientSecret, "--redirect-uri",
               redirect_url},
              dir_.path()) {}

  bool started() const { return peer_.started(); }
  std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  std::string Stderr() const { return peer_.Stderr(); }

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
  TempDir dir_;
  NodePeer peer_;
};

}  // namespace kd::test

#define KD_SKIP_WITHOUT_OIDC_PEER()                                          \
  do {                                                                       \
    if (const std::string why = ::kd::test::OidcPeer::Unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                                   \
    }                                                                        \
  } while (0)
