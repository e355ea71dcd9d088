// Signed tokens of auth records: every kind issued and found again, and every way a token is
// refused.
#include "core/records/record_queries.h"
#include "core/records/record_tokens.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/records/record.h"
#include "dbx/db.h"
#include "support/blog_fixture.h"
#include "tools/security/base64.h"
#include "tools/security/hash.h"
#include "tools/security/jwt.h"

namespace kd::core {
namespace {

using std::chrono::seconds;

// Each test works on the users of the seeded blog. Tokens are made either by the record's own
// methods or by hand, and then looked up through the application.
class RecordTokensTest : public test::BlogFixture {
 protected:
  // Reads the record from the database on each call, so the result carries the token key stored at
  // that moment.
  RecordPtr User(const std::string& id) { return *app_->FindRecordById("users", Long(id)); }

  // Reads the claims without checking the signature, which lets a test look at the content of a
  // token apart from the question whether it is accepted.
  static test::json::object Claims(const std::string& token) {
    return security::ParseUnverifiedJWT(token)->claims;
  }

  // A token with any header and claims, signed with the key (HS256 whatever the header says).
  static std::string Craft(std::string_view header, const test::json::object& claims,
                           std::string_view key) {
    using security::Base64Encode;
    using security::Base64Encoding;
    // The signature covers the encoded header and claims joined by a dot, so both have to be
    // encoded before the HMAC is taken. The parts use the URL alphabet without padding.
    std::string token = Base64Encode(header, Base64Encoding::kRawURL) + "." +
                        Base64Encode(test::json::serialize(claims), Base64Encoding::kRawURL);
    return token + "." + Base64Encode(security::HMACSHA256(token, key), Base64Encoding::kRawURL);
  }

  // The signing key is the record's token key followed by the collection's secret for this kind of
  // token, in that order. A change to either part gives another key, which the tests below use to
  // end tokens.
  std::string AuthKey(const RecordPtr& user) {
    return user->TokenKey() + user->Collection()->Auth.AuthToken.Secret;
  }
};

TEST_F(RecordTokensTest, EveryKindIsIssuedAndFound) {
  RecordPtr user = User("u1");
  const AuthOptions& auth = user->Collection()->Auth;
  // Taken before the tokens are issued, so an expiry can't be earlier than this time plus the
  // duration. The check allows 5 seconds more for the time the test itself takes.
  const int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    std::string type;
    Result<std::string> token;
    int64_t duration;
    test::json::object extra;
  };
  // A static token with a duration of 0 or -5 seconds falls back to the duration set in the
  // collection, while 90 is used as given. The claim "refreshable" separates static tokens from
  // ordinary auth tokens.
  const std::vector<Case> cases = {
      {"auth", user->NewAuthToken(), auth.AuthToken.Duration, {{"refreshable", true}}},
      {"auth",
       user->NewStaticAuthToken(seconds(0)),
       auth.AuthToken.Duration,
       {{"refreshable", false}}},
      {"auth",
       user->NewStaticAuthToken(seconds(-5)),
       auth.AuthToken.Duration,
       {{"refreshable", false}}},
      {"auth", user->NewStaticAuthToken(seconds(90)), 90, {{"refreshable", false}}},
      {"verification",
       user->NewVerificationToken(),
       auth.VerificationToken.Duration,
       {{"email", "a@x.com"}}},
      {"passwordReset",
       user->NewPasswordResetToken(),
       auth.PasswordResetToken.Duration,
       {{"email", "a@x.com"}}},
      {"emailChange",
       user->NewEmailChangeToken("new@x.com"),
       auth.EmailChangeToken.Duration,
       {{"email", "a@x.com"}, {"newEmail", "new@x.com"}}},
      {"file", user->NewFileToken(), auth.FileToken.Duration, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + test::json::serialize(c.extra));
    ASSERT_TRUE(c.token) << c.token.error().Message();
    test::json::object claims = Claims(*c.token);
    const int64_t exp = claims.at("exp").as_int64();
    EXPECT_GE(exp, now + c.duration);
    EXPECT_LE(exp, now + c.duration + 5);
    // The expiry was checked as a range, so its actual value is copied in here. Comparing whole
    // objects then also catches a claim that should not be there.
    test::json::object want{
        {"exp", exp}, {"type", c.type}, {"id", user->Id}, {"collectionId", user->Collection()->Id}};
    for (const auto& entry : c.extra) want[entry.key()] = entry.value();
    EXPECT_EQ(claims, want);

    auto found = app_->FindAuthRecordByToken(*c.token, {c.type});
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ((*found)->Id, user->Id);
    EXPECT_TRUE(app_->FindAuthRecordByToken(*c.token));  // any kind
  }

  // Only auth records have tokens, and never with an empty key.
  auto post = *app_->FindRecordById("posts", Long("p1"));
  EXPECT_TRUE(post->NewAuthToken().error().Is(ErrNotAuthRecord()));
  // The secret is cleared in a copy, so the collection that the user record holds keeps its own.
  auto keyless_collection = std::make_shared<core::Collection>(*user->Collection());
  keyless_collection->Auth.FileToken.Secret.clear();
  auto keyless = NewRecord(keyless_collection);
  keyless->Id = user->Id;
  // The new record has no token key and the collection no file secret, so the joined key is empty
  // and signing is refused. With "k" as the token key, the joined key is no longer empty and
  // signing works, even without the secret.
  EXPECT_EQ(keyless->NewFileToken().error().Message(), "missing or invalid signing key");
  keyless->SetTokenKey("k");
  EXPECT_TRUE(keyless->NewFileToken());
}

TEST_F(RecordTokensTest, TokensEndWithTheKeyOrTheSecretTheyWereSignedWith) {
  RecordPtr user = User("u1");
  // Both tokens are issued before any change, so each check below shows whether a later change
  // ended them.
  const std::string auth_token = *user->NewAuthToken();
  const std::string file_token = *user->NewFileToken();

  // An unrelated change keeps the tokens valid.
  user->Set("name", test::json::value("Anna"));
  ASSERT_TRUE(app_->Save(user));
  EXPECT_TRUE(app_->FindAuthRecordByToken(auth_token, {"auth"}));

  // A new file secret ends the file tokens only.
  auto users = *app_->FindCollectionByNameOrId("users");
  // Only the secret for file tokens is replaced. Auth tokens are signed with a different secret,
  // and the user's token key stays the same, so the auth token is still accepted.
  users->Auth.FileToken.Secret = NewAuthSecret();
  ASSERT_TRUE(app_->Save(users));
  EXPECT_EQ(app_->FindAuthRecordByToken(file_token, {"file"}).error().Message(),
            "unable to parse token");
  EXPECT_TRUE(app_->FindAuthRecordByToken(auth_token, {"auth"}));

  // A new password renews the token key: every earlier token ends.
  user = User("u1");
  user->SetPassword("another password");
  ASSERT_TRUE(app_->Save(user));
  EXPECT_EQ(app_->FindAuthRecordByToken(auth_token, {"auth"}).error().Message(),
            "unable to parse token");
  // The user is loaded again, so the new token is signed with the renewed key and is accepted.
  EXPECT_TRUE(app_->FindAuthRecordByToken(*User("u1")->NewAuthToken(), {"auth"}));
}

TEST_F(RecordTokensTest, RefusedTokens) {
  RecordPtr user = User("u1");
  const std::string key = AuthKey(user);
  const std::string users_id = user->Collection()->Id;
  const std::string file_token = *user->NewFileToken();
  // In seconds since 1970 this falls in the year 2096, so the expiry cannot be the reason for a
  // refusal unless a case replaces it.
  const int64_t later = 4'000'000'000;
  // Starts from a valid set of claims and overwrites or adds the given ones, so a case differs
  // from an accepted token only in what it names. For example, {"id", ""} empties the id and
  // leaves the other three claims alone.
  auto claims = [&](test::json::object extra) {
    test::json::object c{
        {"type", "auth"}, {"id", user->Id}, {"collectionId", users_id}, {"exp", later}};
    for (const auto& e : extra) c[e.key()] = e.value();
    return c;
  };
  constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

  std::string tampered = *user->NewAuthToken();
  {
    // A later expiry under the original signature.
    const size_t a = tampered.find('.'), b = tampered.rfind('.');
    // Keeps the header with the first dot, puts new claims in the middle, and appends the old
    // signature from the last dot on. The claims are well formed, so only the signature can give
    // the change away.
    tampered = tampered.substr(0, a + 1) +
               security::Base64Encode(test::json::serialize(claims({})),
                                      security::Base64Encoding::kRawURL) +
               tampered.substr(b);
  }
  RecordPtr deleted = User("u2");
  // Issued while the user still exists. After the delete the token is intact, but the record it
  // names can't be found.
  const std::string deleted_token = *deleted->NewAuthToken();
  ASSERT_TRUE(app_->Delete(deleted));

  struct Case {
    std::string name, token;
    // The accepted kinds; an empty list accepts any kind. Several kinds are joined with a comma in
    // the error text.
    std::vector<std::string> valid;
    std::string error;
  };
  // The messages also fix the order of the checks. The token for a post is signed with the key of
  // a user, yet the error is about the collection, so that check comes before the signature. A
  // wrong key, altered claims and another algorithm in the header share one message.
  const std::vector<Case> cases = {
      {"empty", "", {}, "missing token"},
      {"malformed", "abc", {}, "token is malformed: token contains an invalid number of segments"},
      {"wrong kind", file_token, {"auth"}, R"(invalid token type "file", expects "auth")"},
      {"wrong kinds",
       file_token,
       {"auth", "verification"},
       R"(invalid token type "file", expects "auth,verification")"},
      {"altered claims", tampered, {"auth"}, "unable to parse token"},
      {"wrong key", Craft(kHS256, claims({}), "guess"), {}, "unable to parse token"},
      {"deleted record", deleted_token, {"auth"}, "sql: no rows in result set"},
      {"missing id",
       Craft(kHS256, claims({{"id", ""}}), key),
       {},
       "missing or invalid token claims"},
      {"numeric type",
       Craft(kHS256, claims({{"type", 1}}), key),
       {},
       "missing or invalid token claims"},
      {"unknown kind",
       Craft(kHS256, claims({{"type", "other"}}), key),
       {},
       "unknown token type other"},
      {"not an auth record",
       Craft(kHS256,
             claims({{"id", Long("p1")},
                     {"collectionId", (*app_->FindCachedCollectionByNameOrId("posts"))->Id}}),
             key),
       {},
       "the token is not associated to an auth collection record"},
      // Forged algorithms, each signed with the right key bytes.
      {"alg none",
       Craft(R"({"alg":"none","typ":"JWT"})", claims({}), key),
       {},
       "unable to parse token"},
      {"HS512",
       Craft(R"({"alg":"HS512","typ":"JWT"})", claims({}), key),
       {},
       "unable to parse token"},
      {"RS256 with the secret as its key",
       Craft(R"({"alg":"RS256","typ":"JWT"})", claims({}), key),
       {},
       "unable to parse token"},
      // The expiry is required and numeric; an expired token fails before any lookup.
      {"no exp",
       Craft(kHS256, {{"type", "auth"}, {"id", user->Id}, {"collectionId", users_id}}, key),
       {},
       "token has no expiry (exp) claim"},
      {"text exp",
       Craft(kHS256, claims({{"exp", "4000000000"}}), key),
       {},
       "invalid exp claim: not a numeric date"},
      {"expired", Craft(kHS256, claims({{"exp", 1'600'000'000}}), key), {}, "token has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = app_->FindAuthRecordByToken(c.token, c.valid);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), c.error);
  }

  // The right claims and key, and the collection given by name, are accepted.
  EXPECT_TRUE(app_->FindAuthRecordByToken(Craft(kHS256, claims({}), key)));
  // The claim "collectionId" normally holds the id, but a collection name is resolved as well.
  EXPECT_TRUE(app_->FindAuthRecordByToken(Craft(kHS256, claims({{"collectionId", "users"}}), key),
                                          {"auth"}));
}

TEST_F(RecordTokensTest, ExpiredTokensNeverReachTheDatabase) {
  RecordPtr user = User("u1");
  // Issued as if one hour ago for 60 seconds, so it expired 59 minutes ago. The claims and the key
  // are right, which leaves the expiry as the only reason to refuse it.
  auto expired = security::NewJWT(
      {{"type", "auth"}, {"id", user->Id}, {"collectionId", user->Collection()->Id}}, AuthKey(user),
      seconds(60), std::chrono::system_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(expired);

  int queries = 0;
  dbx::Observers counter;
  // Counts the queries reported to the observer, whatever their text or result.
  counter.QueryLogFunc = [&queries](const ContextPtr&, std::chrono::nanoseconds, std::string_view,
                                    const Error*) { ++queries; };
  auto db = std::dynamic_pointer_cast<dbx::DB>(app_->DB());
  // Set only after the user has been loaded and the token made, so the count covers the token
  // lookup alone.
  db->SetObservers(counter);
  auto found = app_->FindAuthRecordByToken(*expired, {"auth"});
  // The callback refers to the local counter, so it is removed before the test can end. This
  // stands ahead of the ASSERT, which would otherwise return with the callback still in place.
  db->SetObservers({});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "token has expired");
  EXPECT_EQ(queries, 0);
}

}  // namespace
}  // namespace kd::core
