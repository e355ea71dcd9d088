// The sign-in API of the real executable over loopback, on the seeded data of auth_fixture.h.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "support/auth_fixture.h"
#include "support/served_keldra.h"
#include "support/smtp_peer.h"
#include "support/test_support.h"
#include "tools/security/hash.h"
#include "tools/security/jwt.h"

namespace kd {
namespace {

namespace json = boost::json;
using test::AuthId;

// Gives the exact bytes of an error answer, newline included, since the tests compare whole texts.
// message and data go in unescaped, so data must be finished JSON; the default is an empty object.
std::string ErrorText(int status, const std::string& message, const std::string& data = "{}") {
  return "{\"data\":" + data + ",\"message\":\"" + message +
         "\",\"status\":" + std::to_string(status) + "}\n";
}
// A wrong password, an unknown identity and a field that does not match all give this one text, so
// the answer does not tell which of them was wrong.
const std::string kFailedToAuthenticate = ErrorText(400, "Failed to authenticate.");
// Shared by sessions that never existed and those that ran out.
const std::string kInvalidMFA = ErrorText(400, "Invalid or expired MFA session.");

// Path("members", "auth-refresh") gives /api/collections/members/auth-refresh. An action may hold
// a slash of its own, as in "impersonate/" followed by an id.
std::string Path(const std::string& collection, const std::string& action) {
  return "/api/collections/" + collection + "/" + action;
}

class AuthE2E : public test::ServedSuite<AuthE2E, test::AuthData> {
 protected:

  // A JSON POST as who ("" for a guest), with extra header lines.
  static Answer Post(const std::string& target, std::string_view body, const std::string& who = "",
                     const std::string& headers = "") {
    // The lines are simply joined, so each one passed in must end with \r\n or it would run into
    // the next. The content type is sent only with a body, which leaves calls such as a refresh
    // without one.
    std::string h = headers;
    if (!who.empty()) h += "Authorization: " + Token(who) + "\r\n";
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return server_->Call("POST", target, h, body);
  }

  // Signs in as a guest, with no Authorization header. The body goes through the serializer, so
  // quotes in an identity or a password are escaped.
  static Answer SignIn(const std::string& collection, const std::string& identity,
                       const std::string& password, const std::string& headers = "") {
    return Post(Path(collection, "auth-with-password"),
                json::serialize(json::object{{"identity", identity}, {"password", password}}), "",
                headers);
  }

  // Turns a seeded name into its token. Anything else comes back unchanged, so a token taken from
  // an answer can be passed as who; a mistyped name is likewise sent as if it were a token.
  static std::string Token(const std::string& who) {
    auto it = data_->Tokens().find(who);
    return it == data_->Tokens().end() ? who : it->second;
  }

  // Gives "" for an answer other than 200, so the comparison with AuthId fails cleanly and no
  // missing key throws.
  static std::string Id(const Answer& a) {
    if (a.status != 200) return "";
    return std::string(a.body.at("record").at("id").as_string());
  }

  // Reads the claims without checking the signature, which is enough to look at them; whether the
  // server accepts a token is tested by using it. If parsing fails the object is empty, and at()
  // on it throws.
  static json::object Claims(const Answer& a) {
    auto claims = security::ParseUnverifiedJWT(std::string(a.body.at("token").as_string()));
    return claims ? claims->claims : json::object{};
  }

  // Both arguments become part of the SQL as they are, so where must bring its own quotes. The
  // count comes back as text, for example "1".
  static std::string Count(const std::string& table, const std::string& where) {
    return server_->Query("SELECT count(*) FROM [" + table + "] WHERE " + where);
  }
};

TEST_F(AuthE2E, PasswordSignInLooksTheIdentityUpFieldByField) {
  // One sign-in request. With status 200 expected names a seeded record; otherwise it is the
  // complete error body.
  struct Case {
    const char* name;
    std::string collection;
    std::string body;
    int status;
    std::string expected;  // the record signed in, or the error text
  };
  // One character over the limit of 255 that the error text states.
  const std::string long_text(256, 'a');
  const Case cases[] = {
      {"e-mail", "members", R"({"identity":"ann@example.com","password":"ann-password-1"})", 200,
       "ann"},
      {"e-mail in another case, NOCASE index", "members",
       R"({"identity":"ANN@Example.COM","password":"ann-password-1"})", 200, "ann"},
      {"username after the e-mail lookup is skipped", "members",
       R"({"identity":"bob","password":"bob-password-1"})", 200, "bob"},
      {"username in another case, exact index", "members",
       R"({"identity":"BOB","password":"bob-password-1"})", 400, kFailedToAuthenticate},
      {"identity field chosen", "members",
       R"({"identity":"bob","password":"bob-password-1","identityField":"username"})", 200, "bob"},
      {"identity field chosen, other value", "members",
       R"({"identity":"bob@example.com","password":"bob-password-1","identityField":"username"})",
       400, kFailedToAuthenticate},
      {"e-mail format in a username-only collection, NOCASE index", "agents",
       R"({"identity":"ZED@example.com","password":"zed-password-1"})", 200, "zed"},
      {"e-mail that is no identity field", "agents",
       R"({"identity":"zed.real@example.com","password":"zed-password-1"})", 400,
       kFailedToAuthenticate},
      {"wrong password", "members", R"({"identity":"ann@example.com","password":"nope-nope"})", 400,
       kFailedToAuthenticate},
      {"unknown identity", "members",
       R"({"identity":"nobody@example.com","password":"ann-password-1"})", 400,
       kFailedToAuthenticate},
      {"identity field that is not one", "members",
       R"({"identity":"x","password":"y","identityField":"role"})", 400,
       ErrorText(400, "An error occurred while validating the submitted data.",
                 R"({"identityField":{"code":"validation_in_invalid","message":"Must be a valid value."}})")},
      {"missing values", "members", R"({"identity":""})", 400,
       ErrorText(400, "An error occurred while validating the submitted data.",
                 R"({"identity":{"code":"validation_required","message":"Cannot be blank."},)"
                 R"("password":{"code":"validation_required","message":"Cannot be blank."}})")},
      {"too long", "members", R"({"identity":")" + long_text + R"(","password":"y"})", 400,
       ErrorText(400, "An error occurred while validating the submitted data.",
                 R"({"identity":{"code":"validation_length_out_of_range",)"
                 R"("message":"The length must be between 1 and 255.","params":{"max":"255","min":"1"}}})")},
      {"a number for a text", "members", R"({"identity":5,"password":"y"})", 400,
       ErrorText(400, "An error occurred while loading the submitted data.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Post(Path(c.collection, "auth-with-password"), c.body);
    // Ends the test on a wrong status, as the checks below depend on which kind of answer came
    // back.
    ASSERT_EQ(a.status, c.status) << a.text;
    // A successful answer carries a fresh token and cannot be compared as a whole, so only the
    // record's id is checked. Errors are fixed and are compared in full.
    if (c.status == 200) {
      EXPECT_EQ(Id(a), AuthId(c.expected));
    } else {
      EXPECT_EQ(a.text, c.expected);
    }
  }
}

TEST_F(AuthE2E, SignedInRecordSeesItselfAndItsTokenWorks) {
  auto a = SignIn("members", "ann@example.com", "ann-password-1");
  ASSERT_EQ(a.status, 200) << a.text;
  const auto& body = a.body.as_object();
  // Exactly the record and the token, so a key added to the answer by accident fails here.
  ASSERT_EQ(body.size(), 2u);
  // Checked on the raw text, which shows that the record is written before the token.
  EXPECT_TRUE(a.text.starts_with("{\"record\":{")) << a.text;
  const auto& record = body.at("record").as_object();
  EXPECT_EQ(record.at("email"), "ann@example.com");  // shown although not public
  EXPECT_EQ(record.at("emailVisibility"), false);
  EXPECT_FALSE(record.contains("password"));
  EXPECT_FALSE(record.contains("tokenKey"));
  const auto claims = Claims(a);
  // File tokens come with type "file", so the type claim keeps the two kinds apart.
  EXPECT_EQ(claims.at("type"), "auth");
  EXPECT_EQ(claims.at("refreshable"), true);

  // The new token authenticates the record.
  auto view = server_->Call("GET", "/api/collections/members/records/" + AuthId("ann"),
                            "Authorization: " + std::string(body.at("token").as_string()) + "\r\n");
  // The server's own check of the token's signature happens in this request, not in Claims, which
  // only reads the payload.
  EXPECT_EQ(view.status, 200) << view.text;

  // A form body is read like JSON.
  auto form = server_->Call("POST", Path("members", "auth-with-password"),
                            "Content-Type: application/x-www-form-urlencoded\r\n",
                            "identity=ann%40example.com&password=ann-password-1");
  // %40 stands for "@" in a form body, so this only succeeds if the values are decoded before the
  // lookup.
  EXPECT_EQ(form.status, 200) << form.text;
}

TEST_F(AuthE2E, CollectionsAndRulesThatRefuse) {
  // The refusal concerns the collection, not the password, and so has its own text and status 403.
  EXPECT_EQ(SignIn("locked", "lou@example.com", "lou-password-1").text,
            ErrorText(403, "The collection is not configured to allow password authentication."));
  // notes exists but is not an auth collection, while the collection in the next call does not
  // exist at all; both are 404 with different messages.
  EXPECT_EQ(SignIn("notes", "x@example.com", "y").text,
            ErrorText(404, "Missing or invalid auth collection context."));
  EXPECT_EQ(SignIn("missing", "x@example.com", "y").text,
            ErrorText(404, "Missing or invalid collection context."));
  EXPECT_EQ(server_->Call("GET", Path("notes", "auth-methods")).text,
            ErrorText(404, "Missing or invalid auth collection context."));

  // The collection's own rule turns the record away after a correct password. uma fails the rule
  // and val passes it, so the two together show that it is the rule that decides.
  const std::string refused =
      ErrorText(403, "The request doesn't satisfy the collection requirements to authenticate.");
  EXPECT_EQ(SignIn("vips", "uma@example.com", "uma-password-1").text, refused);
  EXPECT_EQ(Id(SignIn("vips", "val@example.com", "val-password-1")), AuthId("val"));
  // A wrong password is refused before the rule is looked at.
  EXPECT_EQ(SignIn("vips", "uma@example.com", "wrong-password").text, kFailedToAuthenticate);
}

TEST_F(AuthE2E, RefreshRenewsOnlyRefreshableTokensOfTheSameCollection) {
  const std::string refresh = Path("members", "auth-refresh");
  // The token in the header is the only input: a refresh has no body.
  auto renewed = Post(refresh, "", "ann");
  ASSERT_EQ(renewed.status, 200) << renewed.text;
  EXPECT_EQ(Id(renewed), AuthId("ann"));
  EXPECT_EQ(Claims(renewed).at("refreshable"), true);

  EXPECT_EQ(Post(refresh, "").text,
            ErrorText(401, "The request requires valid record authorization token."));
  // The token has to belong to the collection in the path. zed signs in to agents, and even a
  // superuser is refused here.
  EXPECT_EQ(Post(refresh, "", "zed").text,
            ErrorText(403, "The request requires auth record from members collection."));
  EXPECT_EQ(Post(refresh, "", "root").text,
            ErrorText(403, "The request requires auth record from members collection."));

  auto impersonated = Post(Path("members", "impersonate/" + AuthId("ann")), "", "root");
  ASSERT_EQ(impersonated.status, 200) << impersonated.text;
  // The token is no seeded name, so Token passes it through as it is. It belongs to the right
  // record and collection, which leaves the missing refreshable claim as the reason for the
  // refusal.
  EXPECT_EQ(Post(refresh, "", std::string(impersonated.body.at("token").as_string())).text,
            ErrorText(403, "The current auth token is not refreshable."));

  // A refresh is no new sign-in: no second factor even where MFA is on.
  auto guarded = Post(Path("guarded", "auth-refresh"), "", "gus");
  // A password sign-in to this collection stops at 401 and asks for a second method; the refresh
  // answers with the record straight away.
  EXPECT_EQ(Id(guarded), AuthId("gus")) << guarded.text;
}

TEST_F(AuthE2E, SuperusersImpersonateWithStaticTokens) {
  // Taken before the requests, in seconds as in the exp claim. The checks below allow 5 seconds
  // either way for the time the calls take.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto impersonate = [](const std::string& collection, const std::string& id,
                        const std::string& body, const std::string& who) {
    return Post(Path(collection, "impersonate/" + id), body, who);
  };
  auto hundred = impersonate("members", AuthId("bob"), R"({"duration":100})", "root");
  ASSERT_EQ(hundred.status, 200) << hundred.text;
  EXPECT_EQ(Id(hundred), AuthId("bob"));
  // An impersonation token cannot be renewed, so it ends with the duration it was given.
  EXPECT_EQ(Claims(hundred).at("refreshable"), false);
  // exp minus now is the lifetime of the token: about 100 for a duration of 100.
  EXPECT_NEAR(Claims(hundred).at("exp").to_number<double>() - now, 100, 5);

  auto collection_default = impersonate("members", AuthId("bob"), R"({"duration":0})", "root");
  ASSERT_EQ(collection_default.status, 200) << collection_default.text;
  // A duration of 0 means the collection's default and not a token that has already run out:
  // 604800 seconds, or 7 days.
  EXPECT_NEAR(Claims(collection_default).at("exp").to_number<double>() - now, 604800, 5);

  // The superuser passes any auth rule, and no second factor is asked.
  EXPECT_EQ(Id(impersonate("vips", AuthId("uma"), "", "root")), AuthId("uma"));
  EXPECT_EQ(Id(impersonate("guarded", AuthId("gil"), "", "root")), AuthId("gil"));

  EXPECT_EQ(impersonate("members", AuthId("bob"), "", "ann").text,
            ErrorText(403, "The authorized record is not allowed to perform this action."));
  // The same request from a guest gives 401, where the signed-in ann above gets 403.
  EXPECT_EQ(impersonate("members", AuthId("bob"), "", "").text,
            ErrorText(401, "The request requires valid record authorization token."));
  EXPECT_EQ(impersonate("members", "missing", "", "root").text,
            ErrorText(404, "The requested resource wasn't found."));
  // The lowest duration allowed is 0, so -1 is the first value that must be refused.
  EXPECT_EQ(impersonate("members", AuthId("bob"), R"({"duration":-1})", "root").text,
            ErrorText(400, "An error occurred while validating the submitted data.",
                      R"({"duration":{"code":"validation_min_greater_equal_than_required",)"
                      R"("message":"Must be no less than 0.","params":{"threshold":"0"}}})"));
}

TEST_F(AuthE2E, MFAAsksForASecondMethodAndGuardsItsSession) {
  auto first = SignIn("guarded", "gil@example.com", "gil-password-1");
  // The password was right, but the answer is 401 with nothing except the id of the pending
  // session: no record and no token.
  ASSERT_EQ(first.status, 401) << first.text;
  const std::string mfa_id(first.body.at("mfaId").as_string());
  EXPECT_EQ(first.text, "{\"mfaId\":\"" + mfa_id + "\"}\n");
  // The session row remembers the method used and the record it belongs to; the refusals below
  // depend on these two.
  EXPECT_EQ(Count("_mfas", "id = '" + mfa_id + "' AND method = 'password' AND recordRef = '" +
                               AuthId("gil") + "'"),
            "1");

  // The same method again, by query parameter or body key.
  auto again = Post(Path("guarded", "auth-with-password") + "?mfaId=" + mfa_id,
                    R"({"identity":"gil@example.com","password":"gil-password-1"})");
  // A second round with the same method does not count as a second factor. The session survives
  // the refusal, which the next requests need.
  EXPECT_EQ(again.text, ErrorText(400, "A different authentication method is required."));
  auto again_body = Post(Path("guarded", "auth-with-password"),
                         R"({"identity":"gil@example.com","password":"gil-password-1","mfaId":")" +
                             mfa_id + "\"}");
  // The id sent as a body key leads to the very same answer as the query parameter.
  EXPECT_EQ(again_body.text, again.text);

  // Another record's session.
  auto foreign = Post(Path("guarded", "auth-with-password") + "?mfaId=" + mfa_id,
                      R"({"identity":"gus@example.com","password":"gus-password-1"})");
  // gus gives his own correct password, so what is refused is the session, which was opened for
  // gil.
  EXPECT_EQ(foreign.text, ErrorText(400, "Invalid MFA session."));
  // The session must outlast the attempt by someone else; otherwise a stranger could end another
  // record's sign-in.
  EXPECT_EQ(Count("_mfas", "id = '" + mfa_id + "'"), "1");

  // Unknown and expired sessions; the expired one is deleted.
  auto unknown = Post(Path("guarded", "auth-with-password") + "?mfaId=unknown",
                      R"({"identity":"gil@example.com","password":"gil-password-1"})");
  EXPECT_EQ(unknown.text, kInvalidMFA);
  // Moves the start of the session years back in the database, so the test need not wait for it to
  // run out.
  ASSERT_TRUE(server_->Exec("UPDATE _mfas SET created = '2020-01-01 00:00:00.000Z' WHERE id = '" +
                            mfa_id + "'"));
  auto expired = Post(Path("guarded", "auth-with-password") + "?mfaId=" + mfa_id,
                      R"({"identity":"gil@example.com","password":"gil-password-1"})");
  EXPECT_EQ(expired.text, kInvalidMFA);
  // The expired session was removed by the request that tried to use it.
  EXPECT_EQ(Count("_mfas", "id = '" + mfa_id + "'"), "0");
}

TEST_F(AuthE2E, NewPasswordForgetsPendingMFAs) {
  auto first = SignIn("guarded", "gus@example.com", "gus-password-1");
  ASSERT_EQ(first.status, 401) << first.text;
  const std::string mfa_id(first.body.at("mfaId").as_string());
  // A superuser makes the change, so the old password is not sent along.
  auto changed =
      server_->Call("PATCH", "/api/collections/guarded/records/" + AuthId("gus"),
                    "Authorization: " + Token("root") + "\r\nContent-Type: application/json\r\n",
                    R"({"password":"gus-password-2","passwordConfirm":"gus-password-2"})");
  ASSERT_EQ(changed.status, 200) << changed.text;
  EXPECT_EQ(Count("_mfas", "recordRef = '" + AuthId("gus") + "'"), "0");
  auto later = Post(Path("guarded", "auth-with-password") + "?mfaId=" + mfa_id,
                    R"({"identity":"gus@example.com","password":"gus-password-2"})");
  // The new password is correct here, so the refusal can only come from the session that went with
  // the old one.
  EXPECT_EQ(later.text, kInvalidMFA);
}

TEST_F(AuthE2E, AuthOriginsRememberFiveDevices) {
  // A device is remembered once its alert went out: the alerts need a mail server.
  KD_SKIP_WITHOUT_SMTP_PEER();
  // Must stay alive until the mails have been read, since the settings saved below point the
  // server at it.
  test::SmtpPeer smtp;
  ASSERT_TRUE(smtp.started()) << smtp.Stderr();
  const std::string as_root =
      "Authorization: " + Token("root") + "\r\nContent-Type: application/json\r\n";
  ASSERT_EQ(server_->Call("PATCH", "/api/settings", as_root, smtp.SettingsJSON()).status, 200);
  const std::string cat = "recordRef = '" + AuthId("cat") + "'";
  // Signs cat in as if from another device. Only the User-Agent changes; the address is the same
  // loopback each time.
  auto from = [](int device) {
    return SignIn("members", "cat@example.com", "cat-password-1",
                  "User-Agent: browser-" + std::to_string(device) + "\r\n");
  };
  ASSERT_EQ(from(1).status, 200);
  EXPECT_EQ(Count("_authOrigins", cat), "1");
  // Keeps the time stamp so that the second sign-in from the same device can be seen to renew the
  // existing row instead of adding one.
  const std::string updated = server_->Query("SELECT updated FROM _authOrigins WHERE " + cat);
  ASSERT_EQ(from(1).status, 200);
  EXPECT_EQ(Count("_authOrigins", cat), "1");
  EXPECT_NE(server_->Query("SELECT updated FROM _authOrigins WHERE " + cat), updated);

  // Devices 2 to 6 join device 1, six in all, of which five are kept. They also make up the five
  // alerts awaited below.
  for (int device = 2; device <= 6; ++device) ASSERT_EQ(from(device).status, 200);
  EXPECT_EQ(Count("_authOrigins", cat), "5");
  auto alerts = smtp.WaitForMails(5);
  ASSERT_EQ(alerts.size(), 5u);
  EXPECT_EQ(alerts[0].to, std::vector<std::string>{"cat@example.com"});
  EXPECT_EQ(alerts[0].subject, "Login from a new location");
  // The oldest device is the one forgotten.
  auto device_count = [&](int device) {
    return Count("_authOrigins", cat + " AND fingerprint = '" +
                                     security::MD5("127.0.0.1browser-" + std::to_string(device)) +
                                     "'");
  };
  EXPECT_EQ(device_count(1), "0");
  // Checked next to device 1 to show that the newest device took the free place and was not itself
  // turned away.
  EXPECT_EQ(device_count(6), "1");

  // A refresh is no sign-in: it records no device.
  Post(Path("members", "auth-refresh"), "", "cat", "User-Agent: browser-7\r\n");
  EXPECT_EQ(Count("_authOrigins", cat), "5");

  auto changed =
      server_->Call("PATCH", "/api/collections/members/records/" + AuthId("cat"),
                    "Authorization: " + Token("root") + "\r\nContent-Type: application/json\r\n",
                    R"({"password":"cat-password-2","passwordConfirm":"cat-password-2"})");
  ASSERT_EQ(changed.status, 200) << changed.text;
  // A new password forgets every device, so the next sign-in starts from an empty list.
  EXPECT_EQ(Count("_authOrigins", cat), "0");
}

TEST_F(AuthE2E, FileTokensForAuthenticatedRecords) {
  EXPECT_EQ(Post("/api/files/token", "").text, ErrorText(401, "Missing auth context."));
  auto issued = Post("/api/files/token", "", "ann");
  ASSERT_EQ(issued.status, 200) << issued.text;
  // The answer holds the token and nothing else; unlike a sign-in it brings no record.
  ASSERT_EQ(issued.body.as_object().size(), 1u);
  auto claims = security::ParseUnverifiedJWT(std::string(issued.body.at("token").as_string()));
  ASSERT_TRUE(claims);
  // The type marks the token as one for files, and the id claim ties it to the record that asked
  // for it.
  EXPECT_EQ(claims->claims.at("type"), "file");
  EXPECT_EQ(claims->claims.at("id").as_string(), AuthId("ann"));
}

TEST_F(AuthE2E, AuthMethodsBodyByteForByte) {
  // The text is compared as a whole, so the order of keys and the null for authProviders count
  // too. username among the identity fields goes with usernamePassword being true.
  EXPECT_EQ(server_->Call("GET", Path("members", "auth-methods")).text,
            R"({"password":{"identityFields":["email","username"],"enabled":true},)"
            R"("oauth2":{"providers":[],"enabled":false},"mfa":{"enabled":false,"duration":0},)"
            R"("otp":{"enabled":false,"duration":0},"authProviders":null,)"
            R"("usernamePassword":true,"emailPassword":true})"
            "\n");
  // With password sign-in off, the list of identity fields is empty and both older flags are
  // false.
  EXPECT_EQ(server_->Call("GET", Path("locked", "auth-methods")).text,
            R"({"password":{"identityFields":[],"enabled":false},)"
            R"("oauth2":{"providers":[],"enabled":false},"mfa":{"enabled":false,"duration":0},)"
            R"("otp":{"enabled":false,"duration":0},"authProviders":null,)"
            R"("usernamePassword":false,"emailPassword":false})"
            "\n");
  // Only email is an identity field here, so usernamePassword is false while emailPassword is
  // true. The durations of mfa and otp appear because both are on; where they are off, the answers
  // above show 0.
  EXPECT_EQ(server_->Call("GET", Path("guarded", "auth-methods")).text,
            R"({"password":{"identityFields":["email"],"enabled":true},)"
            R"("oauth2":{"providers":[],"enabled":false},"mfa":{"enabled":true,"duration":1800},)"
            R"("otp":{"enabled":true,"duration":180},"authProviders":null,)"
            R"("usernamePassword":false,"emailPassword":true})"
            "\n");
}

}  // namespace
}  // namespace kd
