// OAuth2 sign-in of the real executable over loopback against a real OpenID Connect provider
// (npm oidc-provider, tests/support/oidc) started by the suite: the authorization request that
// auth-methods hands out is walked at the provider as a browser would, and the code it gives
// back is posted to the server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <string>

#include "core/auth/auth_options.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "support/event_stream_reader.h"
#include "support/oidc_peer.h"
#include "support/seeded_data.h"
#include "support/served_keldra.h"
#include "support/test_support.h"
#include "tools/acme/crypto.h"
#include "tools/auth/provider.h"

namespace kd {
namespace {

namespace json = boost::json;
using Answer = test::ServedKeldra::Answer;

// Drives the served executable through provider sign-ins and checks what it answers, stores and
// refuses. The fixture seeds a database that points at the running provider, closes it, and starts
// the server on that directory, so provider, directory, data and server must come up in that
// order. A typical test registers an account at the provider, fetches the auth-methods entry,
// walks its address for a code, and posts code and verifier back; SignIn chains those steps. The
// server and its records last for the whole suite, so the tests use provider accounts with names
// of their own to stay independent of each other.
constexpr char kRedirectURL[] = "http://127.0.0.1:9/done";

// "people" signs in with the provider three ways: "oidc" reads the user-info endpoint, "oidc2"
// reads the id_token checked against the provider's key set, and "oidc3" takes id_tokens from
// a token endpoint that makes them (good, forged or expired).
class OAuth2Data : public test::SeededData {
 public:
  // Builds the database in place, before a server runs on it. The addresses written into the
  // collection come from the peer, so the peer must already be started.
  OAuth2Data(const std::string& data_dir, const test::OidcPeer& peer) : SeededData(data_dir) {
    const std::string issuer = peer.Issuer();
    // Holds what the three entries share: the client's credentials and the two flow endpoints. The
    // entries then differ in how the user's data is obtained, so a difference between their
    // results points at that step.
    const auto provider = [&](const std::string& name) {
      core::OAuth2ProviderConfig p;
      p.Name = name;
      p.ClientId = test::OidcPeer::kClientId;
      p.ClientSecret = test::OidcPeer::kClientSecret;
      p.AuthURL = issuer + "/auth";
      p.TokenURL = issuer + "/token";
      return p;
    };
    auto with_user_info = provider("oidc");
    with_user_info.UserInfoURL = issuer + "/me";
    auto with_id_token = provider("oidc2");
    with_id_token.Extra["jwksURL"] = types::JSONRaw("\"" + issuer + "/jwks\"");
    with_id_token.Extra["issuers"] = types::JSONRaw("[\"" + issuer + "\"]");
    auto made_tokens = provider("oidc3");
    // The key set and issuer stay those of the real provider, so a made token has to pass the same
    // checks as a real one. AuthURL is left as it was, but the tests post made codes directly and
    // do not walk it.
    made_tokens.TokenURL = peer.MadeTokenURL();
    made_tokens.Extra = with_id_token.Extra;

    auto people = core::NewAuthCollection("people");
    people->ListRule = people->ViewRule = "";
    people->CreateRule = "";
    Check(people->Fields.AddMarshaledJSON(R"([{"name":"name","type":"text"},
        {"name":"username","type":"text","max":20},
        {"name":"avatar","type":"file","maxSelect":1,"mimeTypes":["image/png"]}])"),
          "fields");
    // NOCASE makes "TAKEN" collide with the seeded "Taken", which the taken-username test depends
    // on. The condition keeps blank usernames out of the index; without it, two records with no
    // username, such as pat and kim, would break uniqueness.
    people->AddIndex("idx_people_username", true, "`username` COLLATE NOCASE", "`username` != ''");
    // A provider that vouches for no address still signs up: the address is optional here.
    if (auto email = people->Fields.GetByName("email")) (void)email->FromJSON({{"required", false}});
    people->Auth.OAuth2.Enabled = true;
    people->Auth.OAuth2.Providers = {with_user_info, with_id_token, made_tokens};
    // These name the record fields that receive the provider's name, username and picture at
    // sign-up. The username and avatar targets can each refuse a value, one through the unique
    // index and the other because the picture has to be fetched first.
    people->Auth.OAuth2.MappedFields.Name = "name";
    people->Auth.OAuth2.MappedFields.Username = "username";
    people->Auth.OAuth2.MappedFields.AvatarURL = "avatar";
    Check(app_->Save(people), "people");

    // The differences between these records carry the tests: pat has an address not marked as
    // verified and can be claimed, kim has a verified one, and taken holds the username that a
    // later sign-up asks for.
    AddRecord("people", "pat", {{"email", "pat@example.com"}, {"password", "pat-password-1"}});
    AddRecord("people", "kim",
              {{"email", "kim@example.com"}, {"password", "kim-password-1"}, {"verified", true}});
    AddRecord("people", "taken", {{"email", "taken@example.com"}, {"username", "Taken"},
                                  {"password", "taken-password-1"}});
    AddRecord(core::kSuperusersCollectionName, "root",
              {{"email", "root@example.com"}, {"password", "root-password-1"}});
    // Comes last, since saving records and making tokens both need the open app. The server is
    // started on this directory after the constructor returns.
    Close();
  }

  // Keyed by the short record name, such as "kim" or "root". The tokens are made while seeding, so
  // a test can act as a user without signing in first.
  const std::map<std::string, std::string>& Tokens() const { return tokens_; }

 private:
  // Saves the record before making its token, and keeps the token under the given name. The lookup
  // result is dereferenced unchecked, so the collection must have been saved earlier; that is why
  // "people" is saved ahead of its records.
  void AddRecord(const std::string& collection, const std::string& name, json::object data) {
    auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId(collection));
    record->Load(data);
    Check(app_->Save(record), name);
    tokens_[name] = *record->NewAuthToken();
  }

  std::map<std::string, std::string> tokens_;
};

// Keeps one provider and one server for the whole suite, so changes made by one test stay visible
// to those that follow. The helpers are static because they work on that shared state alone.
class OAuth2E2E : public ::testing::Test {
 protected:
  // Stops at the first thing that is not available and leaves the later pointers null. It reports
  // nothing itself; SetUp turns the same conditions into a skip or a failure for the test at hand.
  static void SetUpTestSuite() {
    if (!test::OidcPeer::Unavailable().empty()) return;
    peer_ = new test::OidcPeer(kRedirectURL);
    if (!peer_->started()) return;
    cwd_ = new test::TempDir();
    // The data goes into a directory below the one the server is started in, and the object is
    // fully built, hence closed, before the next line launches the server.
    data_ = new OAuth2Data(cwd_->Join("qm_kd_data"), *peer_);
    server_ = new test::ServedKeldra(cwd_->path());
  }
  // Deletes in the reverse order of creation, so the server goes before the directory it runs in
  // and before the provider it talks to. Deleting a null pointer does nothing, so a set-up that
  // stopped early needs no special case.
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
    delete cwd_;
    delete peer_;
    server_ = nullptr;
    data_ = nullptr;
    cwd_ = nullptr;
    peer_ = nullptr;
  }
  // The order matters: server_ is null when the peer did not start, and the failed assertion on
  // the peer returns before server_ is dereferenced.
  void SetUp() override {
    KD_SKIP_WITHOUT_OIDC_PEER();
    ASSERT_TRUE(peer_->started()) << peer_->Stderr();
    ASSERT_FALSE(server_->address().empty()) << server_->Stderr();
  }

  // Sends the token as the bare header value, with no scheme word before it. A content type goes
  // out only with a body, and each header line brings its own line end because the lines are
  // simply joined.
  static Answer Call(std::string_view method, const std::string& target, std::string_view body = {},
                     const std::string& token = "", const std::string& content_type = "application/json") {
    std::string headers;
    if (!token.empty()) headers += "Authorization: " + token + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + content_type + "\r\n";
    return server_->Call(method, target, headers, body);
  }
  // A name that was not seeded makes at() throw, which fails the test instead of sending a request
  // with no token.
  static std::string Token(const std::string& name) { return data_->Tokens().at(name); }

  // The auth-methods entry of the provider (state, authURL, codeVerifier...).
  static json::object Method(const std::string& collection, const std::string& provider) {
    auto a = Call("GET", "/api/collections/" + collection + "/auth-methods");
    EXPECT_EQ(a.status, 200) << a.text;
    for (const auto& p : a.body.at("oauth2").at("providers").as_array()) {
      if (p.at("name").as_string() == provider) return p.as_object();
    }
    // The test is marked as failed here but goes on with an empty object, so a caller that then
    // reads "authURL" with at() gets an exception.
    ADD_FAILURE() << "no provider " << provider << " in " << a.text;
    return {};
  }

  // The separator before the key and the equals sign after it make the name match whole: "code"
  // does not match "code_challenge=...". The value ends at the next & or #, is returned still
  // percent-encoded, and is empty when the key is absent. The key is pasted into the pattern, so
  // it must hold no regex characters.
  static std::string QueryValue(const std::string& url, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&#]*)"))) return "";
    return m[1];
  }

  // Kept as a plain pair so that a test can build one by hand, with a real code and a wrong
  // verifier or with a made code.
  struct Started {
    std::string code;
    std::string verifier;
  };
  // Walks the provider's authorization request as the account; the code and the verifier.
  static Started Authorize(const std::string& collection, const std::string& provider,
                           const std::string& account) {
    auto method = Method(collection, provider);
    // The server's address ends in an open "redirect_uri=", which the client completes. The
    // literal is kRedirectURL percent-encoded (: is %3A, / is %2F), so the two must change
    // together; otherwise the address sent with the code would differ from the one the code was
    // issued for.
    const std::string auth_url =
        std::string(method.at("authURL").as_string()) + "http%3A%2F%2F127.0.0.1%3A9%2Fdone";
    const std::string location = peer_->SignIn(auth_url, account);
    // The state has to come back unchanged, since a client uses it to tie the answer to its own
    // request. As an EXPECT it reports a mismatch and still returns the code.
    EXPECT_EQ(QueryValue(location, "state"), method.at("state").as_string()) << location;
    return {QueryValue(location, "code"), std::string(method.at("codeVerifier").as_string())};
  }

  // Sends the form a client would post after the redirect. The redirect address is repeated
  // because the provider compares it with the one in the authorization request.
  static Answer PostCode(const std::string& collection, const std::string& provider,
                         const Started& started, json::object extra = {},
                         const std::string& token = "") {
    json::object body{{"provider", provider},
                      {"code", started.code},
                      {"codeVerifier", started.verifier},
                      {"redirectURL", kRedirectURL}};
    // Entries of extra are written last, so they add fields such as createData and would also
    // replace a standard field of the same name.
    for (auto& [key, value] : extra) body[key] = value;
    return Call("POST", "/api/collections/" + collection + "/auth-with-oauth2",
                json::serialize(body), token);
  }

  // Goes through the whole flow with fresh codes on each call. A token makes the request come from
  // a signed-in user, which turns the sign-in into linking when the provider account has no link
  // yet.
  static Answer SignIn(const std::string& account, const std::string& provider = "oidc",
                       json::object extra = {}, const std::string& token = "",
                       const std::string& collection = "people") {
    return PostCode(collection, provider, Authorize(collection, provider, account),
                    std::move(extra), token);
  }

  // The links of the record, as "provider:providerId".
  static std::vector<std::string> Links(const std::string& record_id) {
    // The filter holds quotes and an equals sign, so it is escaped before it enters the query.
    // Sorting by provider keeps the order steady for comparing lists, and the request is made as
    // the superuser.
    auto a = Call("GET",
                  "/api/collections/_externalAuths/records?sort=provider&filter=" +
                      auth::QueryEscape("recordRef='" + record_id + "'"),
                  {}, Token("root"));
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> out;
    for (const auto& item : a.body.at("items").as_array()) {
      out.push_back(std::string(item.at("provider").as_string()) + ":" +
                    std::string(item.at("providerId").as_string()));
    }
    return out;
  }

  static inline test::OidcPeer* peer_ = nullptr;
  static inline test::TempDir* cwd_ = nullptr;
  static inline OAuth2Data* data_ = nullptr;
  static inline test::ServedKeldra* server_ = nullptr;
};

TEST_F(OAuth2E2E, AuthMethodsHandOutTheCodeFlowWithPKCE) {
  auto method = Method("people", "oidc");
  const std::string url(method.at("authURL").as_string());
  // Authorize depends on this shape: the address must end right after "redirect_uri=" for the
  // appended text to become its value.
  EXPECT_TRUE(url.starts_with(peer_->Issuer() + "/auth?")) << url;
  EXPECT_TRUE(url.ends_with("&redirect_uri=")) << url;
  EXPECT_EQ(QueryValue(url, "code_challenge"), method.at("codeChallenge").as_string());
  EXPECT_EQ(method.at("codeChallengeMethod"), "S256");
  // 43 characters is the shortest verifier PKCE allows, and is what 32 bytes give in base64url
  // without padding.
  EXPECT_EQ(method.at("codeVerifier").as_string().size(), 43u);
  EXPECT_EQ(method.at("displayName"), "OIDC");
}

TEST_F(OAuth2E2E, AFirstSignInSignsUpAndTheNextOneFindsTheLink) {
  peer_->SetAccount("new-1", {{"email", "new.one@example.com"},
                              {"email_verified", true},
                              {"name", "New One"},
                              {"preferred_username", "newone"}});
  // createData carries fields for the record that a sign-up makes. The second sign-in below sends
  // none, as it finds an existing record.
  auto first = SignIn("new-1", "oidc", {{"createData", json::object{{"emailVisibility", true}}}});
  ASSERT_EQ(first.status, 200) << first.text;
  const auto& record = first.body.at("record");
  EXPECT_EQ(record.at("email"), "new.one@example.com");
  EXPECT_EQ(record.at("verified"), true);
  EXPECT_EQ(record.at("name"), "New One");
  EXPECT_EQ(record.at("username"), "newone");
  const auto& meta = first.body.at("meta");
  EXPECT_EQ(meta.at("isNew"), true);
  EXPECT_EQ(meta.at("id"), "new-1");
  EXPECT_EQ(meta.at("email"), "new.one@example.com");
  EXPECT_EQ(meta.at("rawUser").at("sub"), "new-1");
  EXPECT_FALSE(meta.at("accessToken").as_string().empty());
  // The picture's address is given under both spellings, so clients reading either one get the
  // same value.
  EXPECT_EQ(meta.at("avatarURL"), meta.at("avatarUrl"));
  const std::string id(record.at("id").as_string());
  EXPECT_EQ(Links(id), std::vector<std::string>{"oidc:new-1"});

  // The token works; the second sign-in is the same record, not a new one.
  EXPECT_EQ(Call("POST", "/api/collections/people/auth-refresh", {},
                 std::string(first.body.at("token").as_string()))
                .status,
            200);
  auto second = SignIn("new-1");
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body.at("record").at("id").as_string(), id);
  EXPECT_EQ(second.body.at("meta").at("isNew"), false);
  // The list is still a single entry, so signing in again added no second link.
  EXPECT_EQ(Links(id), std::vector<std::string>{"oidc:new-1"});
}

TEST_F(OAuth2E2E, AVerifiedEmailClaimsTheUnverifiedRecordAndLocksOutItsEarlierOwner) {
  // The password has to work first, or its refusal at the end would prove nothing. The token from
  // this answer is kept to show that sessions opened before the claim end too.
  auto before = Call("POST", "/api/collections/people/auth-with-password",
                     R"({"identity":"pat@example.com","password":"pat-password-1"})");
  ASSERT_EQ(before.status, 200) << before.text;
  const std::string old_token(before.body.at("token").as_string());

  peer_->SetAccount("pat-at-idp", {{"email", "pat@example.com"}, {"email_verified", true}});
  auto a = SignIn("pat-at-idp");
  ASSERT_EQ(a.status, 200) << a.text;
  // No link exists for this provider account yet, so the record can only have been found by its
  // address.
  EXPECT_EQ(a.body.at("record").at("id"), before.body.at("record").at("id"));
  EXPECT_EQ(a.body.at("record").at("verified"), true);
  EXPECT_EQ(a.body.at("meta").at("isNew"), false);

  // Whoever registered the address without confirming it may not be its owner. Once the provider
  // vouches for someone else, the earlier token (401) and the earlier password (400) must both
  // stop working, or two people would share the record.
  EXPECT_EQ(Call("POST", "/api/collections/people/auth-refresh", {}, old_token).status, 401);
  EXPECT_EQ(Call("POST", "/api/collections/people/auth-with-password",
                 R"({"identity":"pat@example.com","password":"pat-password-1"})")
                .status,
            400);
}

TEST_F(OAuth2E2E, AnUnverifiedProviderEmailNeitherMatchesNorFillsARecord) {
  // The address equals that of the seeded, verified kim, so a match on address alone would hand
  // over her record. The expected isNew of true shows that a separate record was made.
  peer_->SetAccount("kim-lookalike", {{"email", "kim@example.com"}, {"email_verified", false}});
  auto a = SignIn("kim-lookalike");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.at("meta").at("isNew"), true);
  auto created = Call("GET",
                      "/api/collections/people/records/" +
                          std::string(a.body.at("record").at("id").as_string()),
                      {}, Token("root"));
  // The unvouched address is dropped, not stored as unverified. This sign-up can succeed because
  // the seeded collection makes the email optional.
  EXPECT_EQ(created.body.at("email"), "");
  EXPECT_EQ(created.body.at("verified"), false);

  // With the address in the form's data, the new record has it, unverified.
  peer_->SetAccount("other-lookalike", {{"email", "other@example.com"}, {"email_verified", false}});
  auto b = SignIn("other-lookalike", "oidc",
                  {{"createData", json::object{{"email", "chosen@example.com"}}}});
  ASSERT_EQ(b.status, 200) << b.text;
  auto chosen = Call("GET",
                     "/api/collections/people/records/" +
                         std::string(b.body.at("record").at("id").as_string()),
                     {}, Token("root"));
  EXPECT_EQ(chosen.body.at("email"), "chosen@example.com");
  EXPECT_EQ(chosen.body.at("verified"), false);
}

TEST_F(OAuth2E2E, ASignedInUserLinksANewProviderAccountToTheirOwnRecord) {
  peer_->SetAccount("kim-work", {{"email", "kim.work@example.com"}, {"email_verified", true}});
  auto a = SignIn("kim-work", "oidc", {}, Token("kim"));
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string kim(a.body.at("record").at("id").as_string());
  EXPECT_EQ(a.body.at("record").at("email"), "kim@example.com");
  EXPECT_EQ(Links(kim), std::vector<std::string>{"oidc:kim-work"});

  // The same provider account signs in as kim from now on, whoever asks.
  auto b = SignIn("kim-work", "oidc", {}, Token("taken"));
  ASSERT_EQ(b.status, 200) << b.text;
  // An existing link outweighs the token sent along. The request came as "taken", yet the answer
  // is kim's record and the link does not move.
  EXPECT_EQ(b.body.at("record").at("id").as_string(), kim);
}

TEST_F(OAuth2E2E, ATakenUsernameAndAnAvatarFromAnInnerAddressAreLeftOut) {
  // The picture is served by the provider on loopback, an inner address from the server's side,
  // and the username differs from the seeded "Taken" only in case.
  peer_->SetAccount("taken-twin", {{"email", "twin@example.com"},
                                   {"email_verified", true},
                                   {"preferred_username", "TAKEN"},
                                   {"picture", peer_->Issuer() + "/avatar.png"}});
  auto a = SignIn("taken-twin");
  ASSERT_EQ(a.status, 200) << a.text;
  // The meta part keeps what the provider said even where the record could not take it, so a
  // client can still see the wanted username and picture. Neither conflict fails the sign-in.
  EXPECT_EQ(a.body.at("meta").at("username"), "TAKEN");
  EXPECT_NE(a.body.at("record").at("username"), "TAKEN");
  EXPECT_EQ(a.body.at("record").at("avatar"), "");
  EXPECT_EQ(a.body.at("meta").at("avatarURL").as_string(), peer_->Issuer() + "/avatar.png");
}

TEST_F(OAuth2E2E, IdTokensAreCheckedAgainstTheProvidersKeys) {
  peer_->SetAccount("token-user", {{"email", "token.user@example.com"},
                                   {"email_verified", true},
                                   {"name", "Token User"}});
  auto a = SignIn("token-user", "oidc2");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.at("record").at("email"), "token.user@example.com");
  // "iss" is a claim of the id_token, so its presence shows that the raw user was read from the
  // token.
  EXPECT_EQ(a.body.at("meta").at("rawUser").at("iss").as_string(), peer_->Issuer());

  // Skips the walk at the provider, because the endpoint that makes tokens reads its orders from
  // the code: "good:token-user" asks for a good token for token-user. The verifier is just a
  // filler word.
  const auto made = [&](const std::string& code) {
    return PostCode("people", "oidc3", {code, "verifier"});
  };
  auto good = made("good:token-user");
  ASSERT_EQ(good.status, 200) << good.text;
  EXPECT_EQ(good.body.at("record").at("email"), "token.user@example.com");
  for (const char* code : {"forged:token-user", "expired:token-user"}) {
    auto refused = made(code);
    EXPECT_EQ(refused.status, 400) << code;
    // The message speaks of the user, not of the token: the code exchange went through and the
    // id_token it brought was refused. A failed exchange gives the other message, as the next test
    // shows.
    EXPECT_EQ(refused.body.at("message"), "Failed to fetch OAuth2 user.") << code;
  }
}

TEST_F(OAuth2E2E, AWrongVerifierOrAUsedCodeGetsNoToken) {
  peer_->SetAccount("careful", {{"email", "careful@example.com"}, {"email_verified", true}});
  auto started = Authorize("people", "oidc", "careful");
  // The wrong verifier has the usual length of 43, so it is refused for its content and not for
  // its size.
  auto wrong = PostCode("people", "oidc", {started.code, std::string(43, 'x')});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body.at("message"), "Failed to fetch OAuth2 token.");

  // The same code still works after the failed try, so the failure did not use it up. This success
  // does, which is why the identical request that follows is refused.
  ASSERT_EQ(PostCode("people", "oidc", started).status, 200);
  auto again = PostCode("people", "oidc", started);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.at("message"), "Failed to fetch OAuth2 token.");
}

TEST_F(OAuth2E2E, BadFormsAndRefusedSignUps) {
  // "github" is not among the three providers of the collection, so the form fails on that field
  // before the code is looked at.
  auto unknown = Call("POST", "/api/collections/people/auth-with-oauth2",
                      R"({"provider":"github","code":"c","redirectURL":"http://x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body.at("message"), "An error occurred while loading the submitted data.");
  EXPECT_EQ(unknown.body.at("data").at("provider").at("code"), "validation_invalid_provider");

  // Both missing fields are reported in one answer, so validation does not stop at the first.
  auto missing = Call("POST", "/api/collections/people/auth-with-oauth2", R"({"provider":"oidc"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.at("data").as_object().contains("code")) << missing.text;
  EXPECT_TRUE(missing.body.at("data").as_object().contains("redirectURL")) << missing.text;

  // The older spelling of the redirect address still counts.
  peer_->SetAccount("old-client", {{"email", "old.client@example.com"}, {"email_verified", true}});
  auto started = Authorize("people", "oidc", "old-client");
  // Written out by hand because PostCode sends "redirectURL" itself, which would hide whether the
  // other spelling was read.
  auto old = Call("POST", "/api/collections/people/auth-with-oauth2",
                  json::serialize(json::object{{"provider", "oidc"},
                                               {"code", started.code},
                                               {"codeVerifier", started.verifier},
                                               {"redirectUrl", kRedirectURL}}));
  EXPECT_EQ(old.status, 200) << old.text;

  // Superusers never sign in through a provider.
  auto root = Call("POST", "/api/collections/_superusers/auth-with-oauth2",
                   R"({"provider":"oidc","code":"c","redirectURL":"http://x"})");
  EXPECT_EQ(root.status, 403);
  EXPECT_EQ(root.body.at("message"),
            "The collection is not configured to allow OAuth2 authentication.");
}

TEST_F(OAuth2E2E, TheRedirectRelayHandsTheCodeToTheWaitingClient) {
  // The reader's id serves as the state below, which is how the relay knows whom to send the code
  // to. The subscription to "@oauth2" has to be in place before the redirect arrives, or there
  // would be no waiting client.
  test::EventStreamReader reader(server_->address(), cwd_->path());
  ASSERT_FALSE(reader.id().empty());
  auto subscribed = Call("POST", "/api/realtime",
                         json::serialize(json::object{{"clientId", reader.id()},
                                                      {"subscriptions", json::array{"@oauth2"}}}));
  ASSERT_EQ(subscribed.status, 204) << subscribed.text;

  auto a = Call("GET", "/api/oauth2-redirect?state=" + reader.id() + "&code=the-code");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.raw.Header("location"), "../_/#/auth/oauth2-redirect-success");
  auto events = reader.WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "@oauth2");
  // Both sides are parsed before comparing, so neither key order nor spacing in the event matters.
  EXPECT_EQ(json::parse(std::string(events[0].at("data").as_string())),
            json::parse(R"({"state":")" + reader.id() + R"(","code":"the-code"})"));

  // The subscription went with the message: a second redirect finds no waiting client.
  auto again = Call("POST", "/api/oauth2-redirect", "state=" + reader.id() + "&code=c2", "",
                    "application/x-www-form-urlencoded");
  // A posted redirect is answered with 303, which makes a browser go on with a GET; the GET form
  // above gets 307, which keeps the method.
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.raw.Header("location"), "../_/#/auth/oauth2-redirect-failure");

  // Covers a state that belongs to no client and a state that is absent; both end at the failure
  // page.
  for (const char* query : {"?state=nobody&code=c", "?code=c"}) {
    auto unknown = Call("GET", std::string("/api/oauth2-redirect") + query);
    EXPECT_EQ(unknown.status, 307) << query;
    EXPECT_EQ(unknown.raw.Header("location"), "../_/#/auth/oauth2-redirect-failure") << query;
  }
}

TEST_F(OAuth2E2E, TheAppleClientSecretIsAnES256Token) {
  auto key = acme::GenerateP256Key();
  ASSERT_TRUE(key);
  const std::string pem = *acme::PrivateKeyToPEM(*key);
  // The key is sent with a line break before and after it, as pasted text may have, and must still
  // be accepted.
  auto a = Call("POST", "/api/settings/apple/generate-client-secret",
                json::serialize(json::object{{"clientId", "com.example.app"},
                                             {"teamId", "TEAM012345"},
                                             {"keyId", "KEY0123456"},
                                             {"privateKey", "\n" + pem + "\n"},
                                             {"duration", 3600}}),
                Token("root"));
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string secret(a.body.at("secret").as_string());
  // A compact signed token is header, payload and signature joined by dots, hence two of them.
  EXPECT_EQ(std::count(secret.begin(), secret.end(), '.'), 2);

  auto bad = Call("POST", "/api/settings/apple/generate-client-secret",
                  R"({"clientId":"x","teamId":"short","keyId":"KEY0123456","privateKey":"nope","duration":0})",
                  Token("root"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.at("message"), "Invalid client secret data.");
  // The three broken values are reported together. keyId has the same length as the accepted one
  // above and is not in the list.
  for (const char* field : {"teamId", "privateKey", "duration"}) {
    EXPECT_TRUE(bad.body.at("data").as_object().contains(field)) << field << " " << bad.text;
  }
  // Without a token the answer is 401 although the body is empty of fields too, so access is
  // checked before the form.
  EXPECT_EQ(Call("POST", "/api/settings/apple/generate-client-secret", "{}").status, 401);
}

}  // namespace
}  // namespace kd
