// Identity tokens signed in the test with a fresh RSA key whose key set the stand-in server
// publishes: the claim checks, the key choice and the refusal of every algorithm but the key's.
// Then the two users of the check: Apple and the generic provider without a user-info address.
#include "tools/auth/id_token.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "tools/auth/provider.h"
#include "tools/auth/provider_server.h"
#include "tools/auth/token_signer.h"

namespace kd::auth {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

// The key is made on the first call and then kept for the whole process, so the key set and the
// tokens of all tests here agree. `Stranger` has its own static and therefore a different key.
const test::RSASigner& Signer() {
  static const test::RSASigner signer;
  return signer;
}

// A key the key set does not know.
const test::RSASigner& Stranger() {
  static const test::RSASigner signer;
  return signer;
}

// Rounded down to whole seconds. The provider tests need the real time because `FetchAuthUser`
// takes no clock, while the table test below passes a fixed one.
int64_t UnixNow() {
  return std::chrono::floor<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// The claims with the changes applied; a null change removes the claim.
json::object Claims(int64_t now, const json::object& changes = {}) {
  // Valid by default: issued at `now` and expiring 600 seconds later, so a test only names the
  // claim it wants to spoil.
  json::object claims{
      {"iss", "https://id.test"}, {"aud", "cid"}, {"sub", "u-1"}, {"iat", now}, {"exp", now + 600}};
  for (const auto& change : changes) {
    // Null means removal here, so a claim that is present with the value null cannot be built with
    // this helper.
    if (change.value().is_null()) {
      claims.erase(change.key());
    } else {
      claims[change.key()] = change.value();
    }
  }
  return claims;
}

class IdTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same public key is published three times under different ids. Which algorithm is
    // accepted therefore depends on the entry the kid selects: RS256 for k1, RS512 for k512, and
    // no fixed one for no-alg.
    const json::object key_set{
        {"keys", json::array{Signer().JWK("k1", "RS256"), Signer().JWK("no-alg", ""),
                             Signer().JWK("k512", "RS512")}}};
    server_.Serve("/keys", {200, json::serialize(key_set)});
    server_.Serve("/broken-keys", {500, "down"});
  }

  test::ProviderServer server_;
};

TEST_F(IdTokenTest, ChecksTheClaimsAndTheSignature) {
  // Every date in the table is relative to this fixed moment, which also goes into the check as
  // `Now`, so the outcome does not depend on when the test runs.
  constexpr int64_t kNow = 1'900'000'000;
  const auto now = Clock::time_point(std::chrono::seconds(kNow));
  const json::object k1{{"alg", "RS256"}, {"kid", "k1"}};
  // Shared by several rows, which vary the issuers or the key set address and leave the token
  // alone. The row with changed claims reuses its header and signature around another payload.
  const std::string good = Signer().Sign(k1, Claims(kNow));

  struct Case {
    std::string label;
    std::string token;
    std::string error;  // empty: accepted
    // A path on the test server. An empty one leaves the key set address empty, and then the
    // signature is not checked.
    std::string jwks = "/keys";
    // An empty list accepts any issuer.
    std::vector<std::string> issuers = {};
    // Without this flag a token that has no exp passes; an exp that is present is checked either
    // way.
    bool require_expiry = false;
  };
  // Accepted rows come first. The dates bracket the leeway from both sides: 200 seconds past
  // expiry or ahead of the issue time still passes, 301 seconds does not. The rows with none and
  // HS256 use the key without alg on purpose: it names no algorithm of its own, yet it must accept
  // nothing but RSA signatures. For HS256 the public PEM text serves as the HMAC secret, and as
  // anybody can know that text, such a token proves nothing about its sender.
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"audience list", Signer().Sign(k1, Claims(kNow, {{"aud", json::array{"x", "cid"}}})), ""},
      {"the key's other algorithm",
       Signer().Sign({{"alg", "RS512"}, {"kid", "k512"}}, Claims(kNow), "RS512"), ""},
      {"a key without alg takes any RSA algorithm",
       Signer().Sign({{"alg", "RS384"}, {"kid", "no-alg"}}, Claims(kNow), "RS384"), ""},
      {"issuer allowed", good, "", "/keys", {"https://other.test", "https://id.test"}},
      {"not checked without a key set", Stranger().Sign(k1, Claims(kNow)), "", ""},
      {"expiry within the leeway", Signer().Sign(k1, Claims(kNow, {{"exp", kNow - 200}})), ""},
      {"issued ahead within the leeway", Signer().Sign(k1, Claims(kNow, {{"iat", kNow + 200}})),
       ""},

      {"empty", "", "empty id_token"},
      {"two segments", "a.b", "invalid id_token"},
      {"not base64", "@@.@@.@@", "invalid id_token"},
      {"wrong kid", Signer().Sign({{"alg", "RS256"}, {"kid", "k9"}}, Claims(kNow)),
       R"(jwk with kid "k9" was not found)"},
      {"missing kid", Signer().Sign({{"alg", "RS256"}}, Claims(kNow)), "missing kid header value"},
      {"kid of another type", Signer().Sign({{"alg", "RS256"}, {"kid", 1}}, Claims(kNow)),
       "missing kid header value"},
      {"another key", Stranger().Sign(k1, Claims(kNow)), "the parsed id_token is invalid"},
      {"changed claims",
       good.substr(0, good.find('.')) + "." +
           test::Base64URL(json::serialize(Claims(kNow, {{"sub", "admin"}}))) +
           good.substr(good.rfind('.')),
       "the parsed id_token is invalid"},
      {"alg other than the key's",
       Signer().Sign({{"alg", "RS384"}, {"kid", "k1"}}, Claims(kNow), "RS384"),
       "the parsed id_token is invalid"},
      {"none", test::RSASigner::Unsigned({{"alg", "none"}, {"kid", "k1"}}, Claims(kNow)),
       "the parsed id_token is invalid"},
      {"none with a key without alg",
       test::RSASigner::Unsigned({{"alg", "none"}, {"kid", "no-alg"}}, Claims(kNow)),
       "the parsed id_token is invalid"},
      {"HS256 keyed with the public key",
       test::RSASigner::SignHS256({{"alg", "HS256"}, {"kid", "no-alg"}}, Claims(kNow),
                                  Signer().PublicPEM()),
       "the parsed id_token is invalid"},
      {"expired", Signer().Sign(k1, Claims(kNow, {{"exp", kNow - 301}})),
       "the id_token has expired"},
      {"exp not a date", Signer().Sign(k1, Claims(kNow, {{"exp", "tomorrow"}})),
       "exp is not a numeric date"},
      {"no expiry when required",
       Signer().Sign(k1, Claims(kNow, {{"exp", nullptr}})),
       "the id_token has no expiry (exp)",
       "/keys",
       {},
       true},
      {"issued in the future", Signer().Sign(k1, Claims(kNow, {{"iat", kNow + 301}})),
       "the id_token was issued in the future"},
      {"wrong audience", Signer().Sign(k1, Claims(kNow, {{"aud", "other"}})),
       "the id_token audience does not contain the client id"},
      {"no audience", Signer().Sign(k1, Claims(kNow, {{"aud", nullptr}})),
       "the id_token audience does not contain the client id"},
      {"issuer not allowed",
       Signer().Sign(k1, Claims(kNow, {{"iss", "https://evil.test"}})),
       R"(iss must be one of [https://a.test https://id.test/], got "https://evil.test")",
       "/keys",
       {"https://a.test", "https://id.test/"}},
      {"key set unavailable", good, "failed to verify the provided id_token (500):\ndown",
       "/broken-keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IdTokenCheck check;
    check.ClientId = "cid";
    check.Issuers = c.issuers;
    // The empty path has to stay empty; passed through `URL` it would become an address on the
    // server and turn the signature check on.
    check.JWKSURL = c.jwks.empty() ? "" : server_.URL(c.jwks);
    check.RequireExpiry = c.require_expiry;
    check.Now = now;
    auto claims = ParseIdToken(Context::Background(), c.token, check);
    if (c.error.empty()) {
      ASSERT_TRUE(claims) << claims.error().Message();
      EXPECT_EQ(claims->at("sub"), "u-1");
    } else {
      ASSERT_FALSE(claims);
      // The expected text only has to occur in the message, so a row can name the telling part and
      // ignore what surrounds it.
      EXPECT_NE(claims.error().Message().find(c.error), std::string::npos)
          << claims.error().Message();
    }
  }
}

// Apple has no profile request here: the address set as user-info is that of the key set, and the
// user is read from the signed token in `Token::Raw`. That is why the time below is the real one
// and the tokens are signed with k1.
TEST_F(IdTokenTest, AppleReadsTheUserFromTheIdentityToken) {
  auto provider = NewProviderByName("apple");
  ASSERT_TRUE(provider);
  (*provider)->SetClientId("com.example.app");
  (*provider)->SetUserInfoURL(server_.URL("/keys"));
  const int64_t now = UnixNow();
  // Puts the signed token where the provider looks for it, under id_token in the raw token answer.
  // The second argument becomes the user entry; null leaves that entry out, as on a later sign-in.
  const auto token_for = [&](const json::object& claims, const json::value& first_consent) {
    Token token{"at", "bearer", "rt", {}, {}};
    token.Raw["id_token"] = Signer().Sign({{"alg", "RS256"}, {"kid", "k1"}}, claims);
    if (!first_consent.is_null()) token.Raw["user"] = first_consent;
    return token;
  };
  const json::object apple{{"iss", "https://appleid.apple.com"}, {"aud", "com.example.app"}};
  // Lays the changes over Apple's issuer and audience and hands the result to `Claims`. A null
  // survives the first step and is acted on in the second, so {"exp", nullptr} gives a token
  // without expiry.
  const auto claims = [&](const json::object& changes) {
    json::object all = apple;
    for (const auto& change : changes) all[change.key()] = change.value();
    return Claims(now, all);
  };

  // On the first consent the name comes beside the token, as a JSON text.
  auto first = (*provider)->FetchAuthUser(
      token_for(claims({{"email", "ada@icloud.test"}, {"email_verified", "true"}}),
                R"({"name":{"firstName":"Ada","lastName":"Lovelace"},"email":"x@y.test"})"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Id, "u-1");
  EXPECT_EQ(first->Name, "Ada Lovelace");
  EXPECT_EQ(first->Email, "ada@icloud.test");
  EXPECT_TRUE(first->EmailVerified);
  EXPECT_EQ(first->AccessToken, "at");
  // The user entry was sent as text but is kept in its parsed form.
  EXPECT_TRUE(first->RawUser.at("user").is_object());

  struct Case {
    json::object claims;
    json::value first_consent;
    std::string name;
    std::string email;
  };
  // A name claim wins over the name sent beside the token. A last name alone gives "Lovelace" with
  // no blank in front. Text that is not JSON, or a plain number, only costs the name and does not
  // fail the sign-in. The address is kept for a true flag and dropped for false, for a missing
  // flag and for "yes".
  const std::vector<Case> cases = {
      {claims({{"name", "A. L."}, {"email", "ada@icloud.test"}, {"email_verified", true}}),
       json::object{{"name", json::object{{"firstName", "Ada"}}}}, "A. L.", "ada@icloud.test"},
      {claims({{"email", "ada@icloud.test"}, {"email_verified", false}}),
       json::object{{"name", json::object{{"lastName", "Lovelace"}}}}, "Lovelace", ""},
      {claims({{"email", "ada@icloud.test"}}), "{not json", "", ""},
      {claims({{"email_verified", "yes"}}), 5, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.claims));
    auto user = (*provider)->FetchAuthUser(token_for(c.claims, c.first_consent));
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->Name, c.name);
    EXPECT_EQ(user->Email, c.email);
    // An address is handed out only when it is verified, so the flag and a non-empty address go
    // together.
    EXPECT_EQ(user->EmailVerified, !c.email.empty());
  }

  // Apple's own issuer and an expiry are required.
  for (const json::object& bad :
       {claims({{"iss", "https://id.test"}}), claims({{"exp", nullptr}})}) {
    // Both tokens carry a valid signature, so the refusal comes from the claims alone.
    EXPECT_FALSE((*provider)->FetchAuthUser(token_for(bad, nullptr)));
  }
  // The raw answer has no id_token, which is reported like an empty one.
  EXPECT_EQ((*provider)->FetchAuthUser(Token{"at", "", "", {}, {}}).error().Message(),
            "empty id_token");
}

// No user-info address is set, which makes `FetchAuthUser` read the claims of the identity token.
// The test then tightens the settings step by step on one provider: no key set, key set with a
// matching issuer, and issuers that do not match. The order matters, since each step builds on the
// settings made before it.
TEST_F(IdTokenTest, TheGenericProviderWithoutUserInfoReadsTheIdentityToken) {
  auto provider = NewProviderByName("oidc2");
  ASSERT_TRUE(provider);
  (*provider)->SetClientId("cid");
  const int64_t now = UnixNow();
  const auto token_of = [](std::string id_token) {
    Token token{"at", "bearer", "", {}, {}};
    token.Raw["id_token"] = std::move(id_token);
    return token;
  };
  const json::object profile{{"name", "Ada"},
                             {"preferred_username", "ada"},
                             {"picture", "https://id.test/a.png"},
                             {"email", "ada@id.test"},
                             {"email_verified", true}};
  json::object claims = Claims(now);
  for (const auto& entry : profile) claims[entry.key()] = entry.value();
  const std::string signed_token = Signer().Sign({{"alg", "RS256"}, {"kid", "k1"}}, claims);
  // The same header and claims as `signed_token`, signed with a key outside the key set, so only
  // the signature check can tell the two apart.
  const std::string forged = Stranger().Sign({{"alg", "RS256"}, {"kid", "k1"}}, claims);

  // Without a key set the token is taken as the token endpoint sent it.
  auto unchecked = (*provider)->FetchAuthUser(token_of(forged));
  ASSERT_TRUE(unchecked) << unchecked.error().Message();

  (*provider)->SetExtra(
      {{"issuers", json::array{"https://id.test"}}, {"jwksURL", server_.URL("/keys")}});
  auto user = (*provider)->FetchAuthUser(token_of(signed_token));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Id, "u-1");
  EXPECT_EQ(user->Name, "Ada");
  EXPECT_EQ(user->Username, "ada");
  EXPECT_EQ(user->AvatarURL, "https://id.test/a.png");
  EXPECT_EQ(user->Email, "ada@id.test");
  EXPECT_TRUE(user->EmailVerified);

  // This is the token that passed before the key set address was given.
  auto refused = (*provider)->FetchAuthUser(token_of(forged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the parsed id_token is invalid");

  (*provider)->SetExtra({{"issuers", json::array{"https://a.test", "https://b.test"}}});
  // The signature of this token is good and was accepted above, so the issuer list alone causes
  // the refusal. The message shows the list in the order it was configured.
  auto foreign = (*provider)->FetchAuthUser(token_of(signed_token));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            R"(iss must be one of [https://a.test https://b.test], got "https://id.test")");
}

}  // namespace
}  // namespace kd::auth
