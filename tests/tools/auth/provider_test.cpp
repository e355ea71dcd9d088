// The provider base against a stand-in token and profile server: the authorization address, the
// code exchange, authorized requests, the JSON form of a user and the registry.
#include "tools/auth/provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "tools/auth/provider_server.h"
#include "tools/http/request.h"
#include "tools/security/base64.h"

namespace kd::auth {
namespace {

using test::Answer;

// The base alone: the user mapping is what the built-in providers add.
class PlainProvider final : public Provider {
 public:
  // Nothing in these tests calls this; they stop at the token or at the raw profile text.
  Result<AuthUser> FetchAuthUser(const Token&) const override { return Fail("not mapped"); }
};

std::string FirstValue(const http::FormValues& form, const std::string& name) {
  const auto found = form.find(name);
  return found == form.end() || found->second.empty() ? "<none>" : found->second.front();
}

// The caller's extra parameters are sorted in among the provider's own: response_mode lands
// between code_challenge and response_type instead of being appended at the end.
TEST(ProviderTest, AuthURLCarriesTheCodeFlowParametersInKeyOrder) {
  PlainProvider p;
  p.SetAuthURL("https://id.example.test/authorize");
  p.SetClientId("client 1");
  p.SetScopes({"openid", "email"});
  // Each value holds a character that must be escaped: "client 1" becomes client+1, "a+b/c="
  // becomes a%2Bb%2Fc%3D and "st&ate" becomes st%26ate. Left raw, the & would cut the state short
  // and start a new parameter.
  EXPECT_EQ(
      p.BuildAuthURL("st&ate", {{"code_challenge", "a+b/c="}, {"response_mode", "form_post"}}),
      "https://id.example.test/authorize?client_id=client+1&code_challenge=a%2Bb%2Fc%3D"
      "&response_mode=form_post&response_type=code&scope=openid+email&state=st%26ate");
  // An address that has a query already is continued.
  p.SetAuthURL("https://id.example.test/authorize?tenant=x");
  // With no scopes the parameter is left out altogether, not sent empty. The client id set above
  // still applies.
  p.SetScopes({});
  EXPECT_EQ(p.BuildAuthURL("s"),
            "https://id.example.test/authorize?tenant=x&client_id=client+1&response_type=code"
            "&state=s");
}

// GoogleTest builds a new fixture for each test, so answers and recorded requests never pass from
// one test to the next. Within a test they do stay, which is why the loops that count requests
// call Clear first.
class ProviderExchangeTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the server is already listening and URL can give
  // its address with the port picked at run time.
  void SetUp() override {
    provider_.SetClientId("client 1");
    // The & shows whether the secret is escaped in the form body: sent raw, it would arrive as
    // "s3cr" followed by a stray field "t".
    provider_.SetClientSecret("s3cr&t");
    provider_.SetRedirectURL("https://app.example.test/callback?x=1");
    provider_.SetTokenURL(server_.URL("/token"));
    provider_.SetUserInfoURL(server_.URL("/me"));
  }

  // Declared before the provider and therefore destroyed after it, so the server outlives the
  // object that sends requests to it.
  test::ProviderServer server_;
  PlainProvider provider_;
};

TEST_F(ProviderExchangeTest, PostsTheCodeAsAFormAndReadsTheToken) {
  // expires_in is a string here and must still give an expiry. The scope is an array with no field
  // checked for it, so it is looked up in Raw.
  server_.Serve("/token",
                {200, R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt",)"
                      R"("expires_in":"3600","id_token":"x.y.z","scope":["a"]})"});
  auto token = provider_.FetchToken("the code", {{"code_verifier", "verifier~1"}});
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "at");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->RefreshToken, "rt");
  // Only that an expiry was set is checked, since its value depends on when the exchange ran. A
  // default time_point stands for no expiry.
  EXPECT_NE(token->Expiry, std::chrono::system_clock::time_point{});
  EXPECT_EQ(boost::json::serialize(token->Raw.at("scope")), R"(["a"])");  // the whole answer

  const auto received = server_.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(received[0].header.Get("Accept"), "application/json");
  // ParseQuery undoes the escaping, so the fields below are compared with the plain values given
  // to the provider.
  const auto [form, error] = http::ParseQuery(received[0].body);
  EXPECT_FALSE(error);
  EXPECT_EQ(FirstValue(form, "grant_type"), "authorization_code");
  EXPECT_EQ(FirstValue(form, "code"), "the code");
  EXPECT_EQ(FirstValue(form, "redirect_uri"), "https://app.example.test/callback?x=1");
  EXPECT_EQ(FirstValue(form, "client_id"), "client 1");
  EXPECT_EQ(FirstValue(form, "client_secret"), "s3cr&t");
  EXPECT_EQ(FirstValue(form, "code_verifier"), "verifier~1");
}

// Only the access token is required. A lifetime that is missing, not a number ("soon") or negative
// (-5) leaves the expiry unset without failing the exchange, and a refresh token that is not a
// string (7) is read as empty.
TEST_F(ProviderExchangeTest, ReadsTheFormsOfTokenAnswers) {
  struct Case {
    std::string body;
    bool expires;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"at","expires_in":3600})", true},
      {R"({"access_token":"at","expires_in":3600.5})", true},
      {R"({"access_token":"at"})", false},
      {R"({"access_token":"at","expires_in":"soon"})", false},
      {R"({"access_token":"at","expires_in":-5,"refresh_token":7})", false},
      // Some endpoints still answer in the form encoding.
      {"access_token=at&token_type=bearer&expires_in=60", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Replaces the answer of the previous round. The content type stays application/json for the
    // form-encoded case too, so that body has to be recognized without help from the header.
    server_.Serve("/token", {200, c.body});
    auto token = provider_.FetchToken("code");
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->AccessToken, "at");
    EXPECT_EQ(token->RefreshToken, "");
    EXPECT_EQ(token->Expiry != std::chrono::system_clock::time_point{}, c.expires);
  }
}

// Status 200 is not enough for success: an error object, an access token that is not a string and
// JSON that is not an object must all fail as well.
TEST_F(ProviderExchangeTest, RefusedOrEmptyTokenAnswersFail) {
  const std::vector<Answer> cases = {
      {400, R"({"error":"invalid_grant"})"}, {500, "oops"},  {200, R"({"error":"invalid_grant"})"},
      {200, R"({"access_token":5})"},        {200, "[1,2]"},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Serve("/token", c);
    auto token = provider_.FetchToken("code");
    ASSERT_FALSE(token);
    const std::string& message = token.error().Message();
    // The status is expected in parentheses, such as "(400)", or "(200)" for the bodies refused
    // despite their status. Together with the unchanged body it shows what the provider said.
    EXPECT_NE(message.find("(" + std::to_string(c.status) + ")"), std::string::npos) << message;
    EXPECT_NE(message.find(c.body), std::string::npos) << message;
  }
}

TEST_F(ProviderExchangeTest, TheContextEndsTheExchange) {
  // The answer is held for 20 seconds against a context of 200 ms, so only the context can end the
  // call. The test does not wait out the rest, because the server's destructor cuts the delay
  // short.
  server_.Serve("/token",
                {200, R"({"access_token":"at"})", "application/json", std::chrono::seconds(20)});
  provider_.SetContext(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)));
  auto slow = provider_.FetchToken("code");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded())) << slow.error().Message();

  // A context that is done already sends nothing.
  server_.Clear();
  // The slow request was recorded before its delay began, so the Clear above has removed it. Its
  // handler may still be waiting but adds no second entry, which lets the empty list below speak
  // for the canceled call alone.
  const ContextPtr canceled = Context::WithCancel(Context::Background());
  canceled->Cancel();
  provider_.SetContext(canceled);
  auto late = provider_.FetchToken("code");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCanceled())) << late.error().Message();
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(ProviderExchangeTest, SomeProvidersSendTheClientCredentialsAsBasicAuthorization) {
  for (const std::string name : {"notion", "twitter"}) {
    SCOPED_TRACE(name);
    // Clear drops the answers as well as the requests, so it has to come before Serve. Without it
    // the second provider would find two requests recorded.
    server_.Clear();
    server_.Serve("/token", {200, R"({"access_token":"at"})"});
    auto provider = NewProviderByName(name);
    ASSERT_TRUE(provider);
    (*provider)->SetClientId("id:1");
    (*provider)->SetClientSecret("pass word");
    (*provider)->SetTokenURL(server_.URL("/token"));
    ASSERT_TRUE((*provider)->FetchToken("code"));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    // Id and secret are form-escaped before they are joined: "id:1" becomes id%3A1, which leaves
    // the separator as the only colon, and "pass word" becomes pass+word.
    EXPECT_EQ(received[0].header.Get("Authorization"),
              "Basic " + security::Base64Encode("id%3A1:pass+word"));
    const auto form = http::ParseQuery(received[0].body).first;
    // The secret must travel in the header only, not in the body as well.
    EXPECT_EQ(FirstValue(form, "client_secret"), "<none>");
    EXPECT_EQ(FirstValue(form, "code"), "code");
  }
}

TEST_F(ProviderExchangeTest, RequestsCarryTheTokenAndTheProviderHeaders) {
  server_.Serve("/me", {200, "{}"});
  struct Case {
    std::string provider;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // gitlab is the plain case with no headers of its own. twitch and trakt repeat the client id in
  // a header, hence the "cid" set below.
  const std::vector<Case> cases = {
      {"gitlab", {}},
      {"twitch", {{"Client-Id", "cid"}}},
      {"trakt", {{"trakt-api-key", "cid"}, {"trakt-api-version", "2"}}},
      {"notion", {{"Notion-Version", "2022-06-28"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    server_.Clear();
    auto provider = NewProviderByName(c.provider);
    ASSERT_TRUE(provider);
    (*provider)->SetClientId("cid");
    // The token has an empty type, yet the Authorization header must still say Bearer.
    auto answer = (*provider)->Send(Token{"tok", "", "", {}, {}}, "PUT", server_.URL("/x?q=1"),
                                    "payload", {{"X-Extra", "1"}});
    ASSERT_TRUE(answer) << answer.error().Message();
    // No answer is set for /x, so the server replies with its 404. Send still succeeds: it hands
    // the status to the caller, unlike FetchRawUserInfo, which turns a 401 into an error.
    EXPECT_EQ(answer->Status, 404);
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "PUT");
    EXPECT_EQ(received[0].target, "/x?q=1");
    EXPECT_EQ(received[0].body, "payload");
    EXPECT_EQ(received[0].header.Get("Authorization"), "Bearer tok");
    EXPECT_EQ(received[0].header.Get("X-Extra"), "1");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(received[0].header.Get(name), value);
  }
}

TEST_F(ProviderExchangeTest, AFailedProfileRequestNamesAddressStatusAndBody) {
  server_.Serve("/me", {200, R"({"id":1})"});
  // The profile comes back as the body's exact text, not parsed.
  auto ok = provider_.FetchRawUserInfo(Token{"tok", "", "", {}, {}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, R"({"id":1})");

  server_.Serve("/me", {401, "bad token"});
  auto refused = provider_.FetchRawUserInfo(Token{"tok", "", "", {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to fetch OAuth2 user profile via " + server_.URL("/me") + " (401):\nbad token");
}

TEST(AuthUserTest, JSONFormHasTheKeysInOrder) {
  AuthUser user;
  // The 89 milliseconds check the zero padding: they must be written as .089, not .89.
  user.Expiry = std::chrono::sys_days(std::chrono::year(2024) / 3 / 4) + std::chrono::hours(5) +
                std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(89);
  user.RawUser = {{"a", 1}};
  user.Id = "i";
  user.Name = "n";
  user.Username = "u";
  user.Email = "e@example.test";
  user.AvatarURL = "https://a.example.test/p.png";
  user.AccessToken = "at";
  user.RefreshToken = "rt";
  user.EmailVerified = true;
  // Comparing the serialized text also checks the key order, which a lookup by key would miss. The
  // picture address appears under both avatarURL and avatarUrl, and EmailVerified is set but has
  // no key in the output.
  EXPECT_EQ(
      boost::json::serialize(user.ToJSON()),
      R"({"expiry":"2024-03-04 05:06:07.089Z","rawUser":{"a":1},"id":"i","name":"n",)"
      R"("username":"u","email":"e@example.test","avatarURL":"https://a.example.test/p.png",)"
      R"("accessToken":"at","refreshToken":"rt","avatarUrl":"https://a.example.test/p.png"})");
  // An expiry that was never set is written as an empty string, not as a date in 1970.
  EXPECT_EQ(AuthUser{}.ToJSON().at("expiry"), "");
}

TEST(ProviderRegistryTest, EveryNameMakesItsProvider) {
  const auto& names = ProviderNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Finds equal neighbors only, so it proves the names unique just because they are sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const std::string name : {"oidc", "oidc2", "oidc3", "github", "vk"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Goes through the whole list, so a name added without a working provider or without a display
  // name fails here.
  for (const std::string& name : names) {
    auto provider = NewProviderByName(name);
    ASSERT_TRUE(provider) << name;
    EXPECT_FALSE((*provider)->DisplayName().empty()) << name;
  }
  auto unknown = NewProviderByName("myspace");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "missing provider myspace");
}

}  // namespace
}  // namespace kd::auth
