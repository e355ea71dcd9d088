// The OAuth2 sign-in hook in process: the application's router on the seeded data of
// auth_fixture.h ("members" signs in with a real OpenID Connect provider, npm oidc-provider,
// started by the test).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <string>

#include "apis/router.h"
#include "core/auth/external_auth.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "support/auth_fixture.h"
#include "support/oidc_peer.h"
#include "tools/auth/provider.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;
using test::AuthId;

// Drives complete OAuth2 sign-ins against a local provider and checks what a hook can see and
// change on the way. SignIn asks the application for its auth methods, signs the account in at the
// provider, takes the code out of the returned location and posts it back to the application.
// SetUp has to start the provider first, because the endpoints saved in the collection come from
// its issuer address. This redirect address needs no listener: it is read as text and never opened
// by the test code.
constexpr char kRedirectURL[] = "http://127.0.0.1:9/done";

class RecordAuthOAuth2Test : public test::SeededAppTest<test::AuthData> {
 protected:
  void SetUp() override {
    // Stands before the rest of the set-up, so that a machine without the provider skips the test
    // and does not fail it.
    KD_SKIP_WITHOUT_OIDC_PEER();
    SeededAppTest::SetUp();
    peer_ = std::make_unique<test::OidcPeer>(kRedirectURL);
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
    core::OAuth2ProviderConfig oidc;
    oidc.Name = "oidc";
    oidc.ClientId = test::OidcPeer::kClientId;
    oidc.ClientSecret = test::OidcPeer::kClientSecret;
    oidc.AuthURL = peer_->Issuer() + "/auth";
    oidc.TokenURL = peer_->Issuer() + "/token";
    oidc.UserInfoURL = peer_->Issuer() + "/me";
    auto members = *app_->FindCollectionByNameOrId("members");
    members->CreateRule = "";  // sign-ups go through the create rule
    members->Auth.OAuth2.Enabled = true;
    members->Auth.OAuth2.Providers = {oidc};
    // The provider has to be stored before a sign-in starts, since the application reads it from
    // the collection.
    ASSERT_TRUE(app_->Save(members));
    router_ = NewRouter(*app_);
    handler_ = *router_->BuildMux();
  }

  RecordingWriter Call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    auto r = router::test::NewRequest(method, target, body,
                                      {{"Content-Type", "application/json"}});
    r->remote_addr = "127.0.0.1:50000";
    RecordingWriter w;
    handler_(w, *r);
    return w;
  }

  // Signs the provider account in at the provider and posts the code it gives back.
  RecordingWriter SignIn(const std::string& account) {
    // The auth URL and the code verifier must come from the same answer: the URL carries a
    // challenge made from that verifier, and a verifier of another call would not fit the code.
    auto methods = json::parse(Call("GET", "/api/collections/members/auth-methods").body);
    const auto& entry = methods.at("oauth2").at("providers").at(0);
    // Kept in a named string because the match results below point into it. The auth URL ends
    // where the escaped redirect URL belongs, so the two are simply joined.
    const std::string location =
        peer_->SignIn(std::string(entry.at("authURL").as_string()) + auth::QueryEscape(kRedirectURL),
                      account);
    std::smatch code;
    EXPECT_TRUE(std::regex_search(location, code, std::regex("[?&]code=([^&]*)"))) << location;
    // The redirect URL has to be the one the provider was given, or it refuses to exchange the
    // code. With no match above, the code is empty and the sign-in fails.
    return Call("POST", "/api/collections/members/auth-with-oauth2",
                json::serialize(json::object{{"provider", "oidc"},
                                             {"code", code[1].str()},
                                             {"codeVerifier", entry.at("codeVerifier")},
                                             {"redirectURL", kRedirectURL}}));
  }

  std::unique_ptr<test::OidcPeer> peer_;
  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(RecordAuthOAuth2Test, TheHookSeesTheProviderUserAndChangesWhatIsCreated) {
  peer_->SetAccount("hooked", {{"email", "hooked@example.com"}, {"email_verified", true}});
  int calls = 0;
  app_->OnRecordAuthWithOAuth2Request().BindFunc([&](core::RecordAuthWithOAuth2RequestEvent& e) {
    ++calls;
    EXPECT_EQ(e.provider_name, "oidc");
    EXPECT_EQ(e.oauth2_user->Id, "hooked");
    EXPECT_EQ(e.collection->Name, "members");
    // On a first sign-in there is no record yet, just the data it will be created from. The change
    // must be made before Next, which does the creating.
    if (e.is_new_record) {
      EXPECT_EQ(e.record, nullptr);
      e.create_data["username"] = "from_hook";
    }
    return e.Next();
  });
  auto first = SignIn("hooked");
  ASSERT_EQ(first.status, 200) << first.body;
  auto record = json::parse(first.body).at("record");
  EXPECT_EQ(record.at("username"), "from_hook");
  EXPECT_EQ(calls, 1);

  // The same provider account must lead back to the record made above and not create a second one;
  // the hook runs again all the same.
  auto second = SignIn("hooked");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::parse(second.body).at("record").at("id"), record.at("id"));
  EXPECT_EQ(calls, 2);
}

TEST_F(RecordAuthOAuth2Test, TheHookMayChooseTheRecordAndThatRecordGetsTheLink) {
  peer_->SetAccount("stranger", {{"email", "stranger@example.com"}, {"email_verified", true}});
  app_->OnRecordAuthWithOAuth2Request().BindFunc([&](core::RecordAuthWithOAuth2RequestEvent& e) {
    // Nothing links this account to bob and the addresses differ, so the hook alone decides. It
    // sets the record before Next, which then signs bob in and stores the link.
    e.record = *e.app.FindRecordById("members", AuthId("bob"));
    return e.Next();
  });
  auto a = SignIn("stranger");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body).at("record").at("id").as_string(), AuthId("bob"));
  auto bob = *app_->FindRecordById("members", AuthId("bob"));
  auto links = core::FindAllExternalAuthsByRecord(*app_, *bob);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0]->ProviderId(), "stranger");
}

TEST_F(RecordAuthOAuth2Test, ASignUpThatTheCreateRuleRefusesCreatesNothing) {
  auto members = *app_->FindCollectionByNameOrId("members");
  // No rule at all differs from the empty rule of SetUp: the empty one admits everybody, the
  // missing one superusers only.
  members->CreateRule = std::nullopt;  // superusers only
  ASSERT_TRUE(app_->Save(members));
  peer_->SetAccount("refused", {{"email", "refused@example.com"}, {"email_verified", true}});
  auto a = SignIn("refused");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body).at("message"), "Failed to authenticate.");
  // Record and link are both looked for, since a sign-up that stops halfway could leave either of
  // them.
  EXPECT_FALSE(app_->FindAuthRecordByEmail("members", "refused@example.com"));
  EXPECT_EQ(*app_->CountRecords(core::kExternalAuthsCollectionName), 0);
}

}  // namespace
}  // namespace kd::apis
