/*
 * Signs tokens with NewJWT or builds them by hand with Craft, then checks what ParseJWT and
 * ParseUnverifiedJWT make of them. Craft can produce headers and claims that are wrong on purpose
 * yet carry a correct signature, so a test can single out one reason for refusal. Refusals come in
 * two kinds: a token with a broken structure gives a "token is malformed" message, while a bad
 * signature, algorithm or time gives one uniform error that ExpectInvalid checks. The current time
 * is passed in as a constant, so results do not depend on the clock.
 */
#include "tools/security/jwt.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tools/security/base64.h"
#include "tools/security/hash.h"

namespace kd::security {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kKey = "token-key+secret";
// The expiry numbers in the tests are chosen around this instant: 1700000001 is one second ahead
// and still valid, 1700000000 is already expired.
const TimePoint kNow{seconds(1'700'000'000)};

std::string Segment(std::string_view text) { return Base64Encode(text, Base64Encoding::kRawURL); }

// A token put together by hand, signed with HMAC-SHA256 whatever its header says.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  // The signature covers the encoded segments and the dot between them, not the JSON itself, so
  // the text signed must be exactly the text sent.
  const std::string signed_part = Segment(header) + "." + Segment(claims);
  return signed_part + "." + Segment(HMACSHA256(signed_part, key));
}

// RoundTrip compares the header written by NewJWT with this text byte for byte, so key order and
// spacing matter here.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// The message is the same for each cause, so this cannot tell why a token was refused; the label
// in what only names the case in the output. The ASSERT returns from this helper alone, and the
// calling test carries on.
void ExpectInvalid(const Result<json::object>& parsed, std::string_view what) {
  ASSERT_FALSE(parsed) << what;
  EXPECT_EQ(parsed.error().Message(), "unable to parse token") << what;
  EXPECT_TRUE(parsed.error().Is(ErrInvalidToken())) << what;
}

TEST(JWTTest, RoundTrip) {
  auto token =
      NewJWT({{"id", "r1"}, {"type", "auth"}, {"refreshable", true}}, kKey, seconds(3600), kNow);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*Base64Decode(token->substr(0, token->find('.')), Base64Encoding::kRawURL), kHS256);
  EXPECT_EQ(token->find('='), std::string::npos);

  auto claims = ParseJWT(*token, kKey, kNow);
  ASSERT_TRUE(claims) << claims.error().Message();
  // JSON objects compare equal whatever the order of their keys. The exp was not in the payload:
  // NewJWT added it as 1700000000 + 3600.
  EXPECT_EQ(json::value(*claims),
            json::parse(R"({"exp":1700003600,"id":"r1","type":"auth","refreshable":true})"));

  // Valid up to the last second before exp, not at it.
  EXPECT_TRUE(ParseJWT(*token, kKey, kNow + seconds(3599)));
  ExpectInvalid(ParseJWT(*token, kKey, kNow + seconds(3600)), "expired");
  ExpectInvalid(ParseJWT(*token, "other key", kNow), "wrong key");
  ExpectInvalid(ParseJWT(*token, "", kNow), "empty key");
}

TEST(JWTTest, PayloadExpWinsAndEmptyKeyIsRefused) {
  // The lifetime of 60 seconds would give 1700000060; the exp in the payload takes its place.
  auto token = NewJWT({{"exp", 1'800'000'000}, {"id", "r1"}}, kKey, seconds(60), kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(ParseJWT(*token, kKey, kNow)->at("exp"), 1'800'000'000);

  // NewJWT signs a payload that has already expired without complaint. The refusal comes only when
  // the token is parsed.
  auto expired = NewJWT({{"exp", 1'600'000'000}}, kKey, seconds(60), kNow);
  ExpectInvalid(ParseJWT(*expired, kKey, kNow), "payload exp in the past");

  EXPECT_FALSE(NewJWT({}, "", seconds(60), kNow));
}

// Tokens signed by another implementation: a widely used example (without an expiry, so it is
// refused) and the same claims with one.
TEST(JWTTest, VerifiesForeignToken) {
  ExpectInvalid(
      ParseJWT("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9"
               "lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
               "your-256-bit-secret", kNow),
      "no exp");
  auto claims = ParseJWT(
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwia"
      "WF0IjoxNTE2MjM5MDIyLCJleHAiOjE4MDAwMDAwMDB9.5kQYjhTsINE5QsWUlL9FZhk2IfW7o_DeRa4FLGiHUvE",
      "your-256-bit-secret", kNow);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->at("name"), "John Doe");
}

TEST(JWTTest, TimeClaims) {
  struct Case {
    std::string_view claims;
    bool valid;
  };
  // At kNow, exp must lie strictly later, while nbf may be equal to it. Fractions are accepted.
  // The huge values check that a date beyond the range of a 64-bit signed integer counts as far
  // away and does not wrap round to the past.
  const Case cases[] = {
      {R"({"id":"x"})", false},  // no expiry: such a token would never end
      {R"({"exp":1700000001})", true},
      {R"({"exp":1700000000})", false},
      {R"({"exp":1700000001.5})", true},
      {R"({"exp":1699999999.9})", false},
      {R"({"exp":1e300})", true},
      {R"({"exp":18446744073709551615})", true},
      {R"({"exp":"1800000000"})", false},  // not a numeric date
      {R"({"exp":null})", false},
      {R"({"exp":1800000000,"nbf":1700000000})", true},
      {R"({"exp":1800000000,"nbf":1700000001})", false},
      {R"({"exp":1800000000,"nbf":-1e300})", true},
      {R"({"exp":1800000000,"iat":1800000000})", true},  // iat is not checked when verifying
  };
  for (const Case& c : cases) {
    // The claims are crafted because NewJWT would add an exp of its own to the row that has none.
    auto parsed = ParseJWT(Craft(kHS256, c.claims), kKey, kNow);
    if (c.valid) {
      EXPECT_TRUE(parsed) << c.claims << ": " << parsed.error().Message();
    } else {
      ExpectInvalid(parsed, c.claims);
    }
  }
}

TEST(JWTTest, TamperedTokens) {
  const std::string token = *NewJWT({{"id", "r1"}}, kKey, seconds(60), kNow);
  const size_t dot = token.rfind('.');

  std::string signature = token;
  // Choosing between two letters guarantees a change, whichever character the signature happens to
  // end with.
  signature.back() = signature.back() == 'A' ? 'B' : 'A';
  ExpectInvalid(ParseJWT(signature, kKey, kNow), "signature changed");

  const size_t first_dot = token.find('.');
  // The expiry equals that of the original token, kNow + 60, so the replaced claims are in date
  // and only the signature no longer fits.
  const std::string claims = Segment(R"({"exp":1700000060,"id":"r2"})");
  ExpectInvalid(ParseJWT(token.substr(0, first_dot + 1) + claims + token.substr(dot), kKey, kNow),
                "claims changed");

  // The last dot is kept, so the token still has three parts and fails for its empty signature,
  // not as malformed.
  ExpectInvalid(ParseJWT(token.substr(0, dot + 1), kKey, kNow), "signature removed");
}

// The algorithm named in a header never changes how the token is checked: every header but
// HS256 is refused, even with a signature the key would otherwise accept.
TEST(JWTTest, AlgorithmConfusion) {
  // These claims are valid at kNow, which leaves the header as the only reason for a refusal. The
  // last check of the test confirms it by accepting them under HS256.
  const std::string_view claims = R"({"id":"r1","exp":1800000000})";
  const std::string_view headers[] = {
      R"({"alg":"none","typ":"JWT"})",
      R"({"alg":"None"})",
      R"({"alg":"HS512","typ":"JWT"})",
      R"({"alg":"HS384"})",
      R"({"alg":"RS256"})",
      R"({"alg":"ES256"})",
      R"({"alg":"hs256"})",
      R"({"typ":"JWT"})",
      R"({"alg":null})",
      R"({"alg":["HS256"]})",
  };
  for (std::string_view header : headers) {
    ExpectInvalid(ParseJWT(Craft(header, claims), kKey, kNow), header);
    // The same header with nothing after the last dot, the form of a token without a signature.
    const std::string unsigned_token = Segment(header) + "." + Segment(claims) + ".";
    ExpectInvalid(ParseJWT(unsigned_token, kKey, kNow), header);
  }
  EXPECT_TRUE(ParseJWT(Craft(R"({"alg":"HS256"})", claims), kKey, kNow));  // typ is optional
}

TEST(JWTTest, MalformedTokens) {
  const std::string good_header = Segment(kHS256);
  // The rows break one thing at a time: the number of parts, the Base64 of a part, or JSON that
  // does not parse or is not an object. The crafted rows are correctly signed, so a good signature
  // does not excuse a bad structure.
  const std::string tokens[] = {
      "",
      "abc",
      "a.b",
      "a.b.c.d",
      "...",
      "!!!." + Segment("{}") + ".",
      Craft("not json", "{}"),
      Craft("[1]", "{}"),
      Craft(kHS256, "[1,2]"),
      Craft(kHS256, "{\"id\":"),
      Craft(kHS256, "\"text\""),
      good_header + "." + Segment("{}") + ".%%%",
      // claims with padding, under a valid signature
      good_header + ".e30=." + Segment(HMACSHA256(good_header + ".e30=", kKey)),
  };
  for (const std::string& token : tokens) {
    auto parsed = ParseJWT(token, kKey, kNow);
    ASSERT_FALSE(parsed) << token;
    EXPECT_TRUE(parsed.error().Message().starts_with("token is malformed")) << token;
    // Skipping verification does not relax the structure: even the row with "%%%" as its signature
    // is refused here.
    EXPECT_FALSE(ParseUnverifiedJWT(token, kNow)) << token;
  }
}

TEST(JWTTest, ParseUnverified) {
  struct Case {
    std::string token;
    // Whether the error inside a successful result is set. Time problems are reported there beside
    // the claims, while the outer result fails only for malformed tokens.
    bool time_error;
  };
  // An iat 100 seconds after kNow is an error here, although ParseJWT ignores that claim. A
  // missing or non-numeric exp is reported in the same way, with the claims still returned.
  const Case cases[] = {
      {*NewJWT({{"id", "r1"}}, kKey, seconds(60), kNow), false},
      // the signature is ignored
      {Craft(kHS256, R"({"id":"r1","exp":1800000000})", "some other key"), false},
      {Craft(R"({"alg":"RS256"})", R"({"id":"r1","exp":1800000000})"), false},
      {Craft(kHS256, R"({"id":"r1","exp":1800000000,"iat":1700000100})"), true},
      {Craft(kHS256, R"({"id":"r1","exp":1800000000,"iat":1700000000})"), false},
      {Craft(kHS256, R"({"id":"r1","exp":1600000000})"), true},
      {Craft(kHS256, R"({"id":"r1","exp":1800000000,"nbf":1700000100})"), true},
      {Craft(kHS256, R"({"id":"r1","exp":"soon"})"), true},
      {Craft(kHS256, R"({"id":"r1"})"), true},
  };
  for (const Case& c : cases) {
    auto parsed = ParseUnverifiedJWT(c.token, kNow);
    ASSERT_TRUE(parsed) << c.token << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->claims.at("id"), "r1") << c.token;  // claims come back either way
    EXPECT_EQ(parsed->error.has_value(), c.time_error) << c.token;
  }
  auto future =
      ParseUnverifiedJWT(Craft(kHS256, R"({"exp":1800000000,"iat":1700000100})"), kNow);
  EXPECT_EQ(future->error->Message(), "token was issued in the future");
  EXPECT_EQ(future->claims.at("iat"), 1700000100);
}

}  // namespace
}  // namespace kd::security
